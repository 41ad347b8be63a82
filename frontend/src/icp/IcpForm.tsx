// The profile form: the description with its count and the site list with its hint. Saving sends
// the description and, when the list changed, the sites; a 403 and any other failure have their
// own texts. While the assistant is open the fields are read-only.
import { useId, useState, type FormEvent } from 'react';
import { ApiError } from '../api/request';
import { useI18n } from '../i18n/I18n';
import { Button } from '../ui/Button';
import { TextArea } from '../ui/Field';
import { SiteList } from './SiteList';
import { canSave, DESCRIPTION_MAX, saveBody, SITES_MAX, type ProfileForm } from './sites';

export interface IcpFormProps {
  form: ProfileForm;
  saved: ProfileForm;
  onChange: (form: ProfileForm) => void;
  /** Saves the body; resolves when the server took it. */
  save: (body: { description: string; client_sites?: string[] }) => Promise<void>;
  /** The assistant is open: the fields change only through its proposals. */
  locked: boolean;
  /** Opened to compute a board's warmth: saving is offered even unchanged, with its own label. */
  forHeat: boolean;
  onCancel?: () => void;
}

export function IcpForm({ form, saved, onChange, save, locked, forHeat, onCancel }: IcpFormProps) {
  const { t } = useI18n();
  const id = useId();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const over = form.description.length - DESCRIPTION_MAX;
  const tooMany = form.sites.length > SITES_MAX;
  const enabled = canSave(form, saved, { busy, forHeat });

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!enabled) return;
    setBusy(true);
    setError(null);
    try {
      await save(saveBody(form, saved));
    } catch (err) {
      setError(err instanceof ApiError && err.status === 403 ? t('icp.forbidden') : t('icp.saveFailed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="icp-form" onSubmit={submit} data-testid="icp-form">
      {locked && <p className="icp-note">{t('icp.lockedByAssistant')}</p>}
      <div className="kw-field">
        <label className="kw-field__label" htmlFor={`${id}-d`}>
          {t('icp.description')}
        </label>
        <TextArea
          id={`${id}-d`}
          className="icp-form__description"
          rows={10}
          value={form.description}
          readOnly={locked}
          invalid={over > 0}
          aria-describedby={`${id}-dh`}
          onChange={(e) => onChange({ ...form, description: e.target.value })}
        />
        <p className="kw-field__hint" id={`${id}-dh`}>
          {t('icp.descriptionHint')}
        </p>
        <p className={over > 0 ? 'kw-field__error' : 'kw-field__hint'} role={over > 0 ? 'alert' : undefined} data-testid="icp-description-count">
          {over > 0 ? t('icp.descriptionTooLong', { max: DESCRIPTION_MAX, over }) : t('icp.descriptionCount', { n: form.description.length, max: DESCRIPTION_MAX })}
        </p>
      </div>
      <div className="kw-field">
        <label className="kw-field__label" htmlFor={`${id}-s`}>
          {t('icp.sites')}
        </label>
        <SiteList id={`${id}-s`} sites={form.sites} onChange={(sites) => onChange({ ...form, sites })} readOnly={locked} describedBy={`${id}-sh`} />
        <p className={tooMany ? 'kw-field__error' : 'kw-field__hint'} id={`${id}-sh`} role={tooMany ? 'alert' : undefined} data-testid="icp-sites-hint">
          {tooMany ? t('icp.sitesTooMany', { n: form.sites.length, max: SITES_MAX }) : t('icp.sitesHint', { n: form.sites.length, max: SITES_MAX })}
        </p>
      </div>
      {error && (
        <p className="kw-field__error" role="alert" data-testid="icp-save-error">
          {error}
        </p>
      )}
      <div className="icp-form__buttons">
        {onCancel && (
          <Button type="button" kind="ghost" onClick={onCancel} disabled={busy}>
            {t('icp.cancel')}
          </Button>
        )}
        <Button type="submit" kind="primary" disabled={!enabled} busy={busy}>
          {busy ? t('icp.saving') : forHeat ? t('icp.saveForHeat') : t('icp.save')}
        </Button>
      </div>
    </form>
  );
}
