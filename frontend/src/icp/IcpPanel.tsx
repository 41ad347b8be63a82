// The workspace's customer profile (tab "client"): read-only with an edit button for editors, the
// form when editing was asked for, when it was opened to compute a board's warmth, or while the
// assistant is open (route /w/{workspace}/client/assistant).
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { ApiError } from '../api/request';
import { useI18n } from '../i18n/I18n';
import { useRoute } from '../routing/useRoute';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import { Badge, Card, Skeleton } from '../ui/Surface';
import { applyDraft } from './answer';
import { icpApi, icpKeys, useProfile, type Profile } from './api';
import { setHeatFlow, useHeatFlow } from './heatFlow';
import { IcpAssistant } from './IcpAssistant';
import { IcpForm } from './IcpForm';
import type { ProfileForm } from './sites';
import './icp.css';

const formOf = (p: Profile): ProfileForm => ({ description: p.description, sites: p.client_sites });

export function IcpPanel({ workspaceId, assistant }: { workspaceId: string; assistant: boolean }) {
  const { t, locale } = useI18n();
  const { request } = useSession();
  const { toast } = useFeedback();
  const [, navigate] = useRoute();
  const queries = useQueryClient();
  const profile = useProfile(workspaceId);
  const flow = useHeatFlow();
  const forHeat = flow.fillFor?.workspace === workspaceId ? flow.fillFor : null;
  const [editing, setEditing] = useState(false);
  const [form, setForm] = useState<ProfileForm | null>(null);
  const [savedNote, setSavedNote] = useState(false);
  const saved = useMemo(() => (profile.data ? formOf(profile.data) : null), [profile.data]);
  const canEdit = profile.data?.can_edit === true;
  const showForm = canEdit && (editing || forHeat !== null || assistant);

  // The form starts from the saved profile each time it opens.
  useEffect(() => {
    if (!showForm) setForm(null);
    else if (saved) setForm((f) => f ?? saved);
  }, [showForm, saved]);

  const route = (withAssistant: boolean) =>
    navigate({ kind: 'workspace', workspace: workspaceId, tab: 'client', ...(withAssistant && { assistant: true }) }, { replace: true });

  if (profile.isError) {
    const gone = profile.error instanceof ApiError && profile.error.status === 404;
    return (
      <section className="icp-panel" data-testid="icp-panel">
        <p role="alert" className="kw-field__error">
          {gone ? t('icp.unavailable') : t('icp.loadFailed')}
        </p>
      </section>
    );
  }
  if (!profile.data || !saved) {
    return (
      <section className="icp-panel" data-testid="icp-panel">
        <Skeleton lines={5} label={t('common.loading')} />
      </section>
    );
  }

  const save = async (body: { description: string; client_sites?: string[] }) => {
    const next = await icpApi(request).saveProfile(workspaceId, body);
    queries.setQueryData(icpKeys.profile(workspaceId), next);
    setForm(formOf(next));
    setEditing(false);
    if (forHeat) {
      setHeatFlow({ fillFor: null, reopen: forHeat.board });
      navigate({ kind: 'workspace', workspace: workspaceId, tab: 'boards', board: forHeat.board });
      return;
    }
    if (assistant) route(false);
    setSavedNote(true);
    toast(t('icp.saved'));
  };
  const cancel = () => {
    setEditing(false);
    if (forHeat) setHeatFlow({ fillFor: null });
    if (assistant) route(false);
  };

  const p = profile.data;
  const date = p.updated_at ? new Date(p.updated_at) : null;
  return (
    <section className="icp-panel" data-testid="icp-panel">
      <header className="icp-panel__head">
        <div>
          <h2>{t('icp.title')}</h2>
          <p className="icp-note">{t('icp.lead')}</p>
        </div>
        {canEdit && !showForm && (
          <Button kind="primary" onClick={() => (setSavedNote(false), setEditing(true))}>
            {t('icp.edit')}
          </Button>
        )}
        {showForm && !assistant && (
          <Button onClick={() => route(true)} data-testid="icp-open-assistant">
            {t('icp.openAssistant')}
          </Button>
        )}
      </header>
      {savedNote && !showForm && (
        <p className="icp-saved" role="status">
          {t('icp.saved')}{' '}
          <button type="button" className="icp-link" onClick={() => navigate({ kind: 'workspace', workspace: workspaceId, tab: 'boards' })}>
            {t('icp.toBoards')}
          </button>
        </p>
      )}
      {forHeat && showForm && <p className="icp-banner">{t('icp.forHeat')}</p>}
      {showForm && form ? (
        <div className={assistant ? 'icp-panel__body icp-panel__body--split' : 'icp-panel__body'}>
          <Card>
            <IcpForm
              form={form}
              saved={saved}
              onChange={setForm}
              save={save}
              locked={assistant}
              forHeat={forHeat !== null}
              onCancel={cancel}
            />
          </Card>
          {assistant && (
            <IcpAssistant workspaceId={workspaceId} form={form} onApply={(d) => setForm((f) => applyDraft(f ?? saved, d))} onClose={() => (setEditing(true), route(false))} />
          )}
        </div>
      ) : (
        <Card data-testid="icp-view">
          <h3 className="icp-view__label">{t('icp.description')}</h3>
          <p className="icp-view__description">{p.description.trim() ? p.description : t('icp.noDescription')}</p>
          <h3 className="icp-view__label">{t('icp.sites')}</h3>
          {p.client_sites.length ? (
            <ul className="icp-view__sites">
              {p.client_sites.map((s) => (
                <li key={s}>
                  <Badge>{s}</Badge>
                </li>
              ))}
            </ul>
          ) : (
            <p className="icp-note">{t('icp.noSites')}</p>
          )}
          {date && !Number.isNaN(date.getTime()) && (
            <p className="icp-note">{t('icp.updatedAt', { date: date.toLocaleDateString(locale === 'ru' ? 'ru-RU' : 'en-GB', { dateStyle: 'long' }) })}</p>
          )}
          {!canEdit && <p className="icp-note">{t('icp.readOnlyNote')}</p>}
        </Card>
      )}
    </section>
  );
}
