// The dialog that adds companies to a board from a CSV file of INNs: choose a file, see the
// server's check of it (counts, errors by line, the first companies), then add the new ones.
// The dialog cannot be closed while a check, an import or the example's save runs.
import { useState, type ChangeEvent } from 'react';
import { hasDesktop } from '../bridge';
import { useI18n } from '../i18n/I18n';
import { Shell } from '../services';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { Dialog, DialogError, DialogFooter } from '../ui/Dialog';
import { useFeedback } from '../ui/Feedback';
import { importApi, type ImportPreview } from './api';
import { readCsvFile } from './file';

type Busy = 'checking' | 'importing' | 'saving' | null;

export function ImportCompanies({ board, close, imported }: { board: string; close: () => void; imported: (added: number) => void }) {
  const { t, locale } = useI18n();
  const { request } = useSession();
  const { toast } = useFeedback();
  const api = importApi(request);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [checked, setChecked] = useState<{ content: string; preview: ImportPreview } | null>(null);

  const choose = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = ''; // the same file may be chosen again after a fix
    if (!file || busy) return;
    setChecked(null);
    setError(null);
    setBusy('checking');
    try {
      const read = await readCsvFile(file);
      if (!read.ok) {
        setError(t(read.reason === 'wrong_file' ? 'importCsv.wrongFile' : 'importCsv.checkFailed'));
        return;
      }
      setChecked({ content: read.content, preview: await api.preview(board, read.content) });
    } catch {
      setError(t('importCsv.checkFailed'));
    } finally {
      setBusy(null);
    }
  };

  const submit = async () => {
    if (!checked || busy) return;
    setBusy('importing');
    setError(null);
    try {
      const { added } = await api.importCompanies(board, checked.content);
      toast(t('importCsv.added', { n: added }));
      imported(added);
      close();
    } catch {
      setError(t('importCsv.importFailed'));
      setBusy(null);
    }
  };

  const saveSample = async () => {
    if (busy) return;
    setBusy('saving');
    try {
      // The desktop answers whether a file was saved (a cancelled dialog saves none).
      if (await Shell.SaveCompanyImportExample(locale)) toast(t('importCsv.sampleSaved'));
    } catch {
      toast(t('importCsv.sampleFailed'), 'error');
    } finally {
      setBusy(null);
    }
  };

  const p = checked?.preview;
  const canSubmit = !!p && p.errors.length === 0 && p.to_add > 0 && !busy;
  const cancel = () => !busy && close();

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && cancel()}
      title={t('importCsv.title')}
      description={t('importCsv.hint')}
      size="lg"
      locked={busy !== null}
      hideClose
      testId="import-dialog"
    >
      <div className="dialog__row">
        <label className={busy ? 'kw-btn kw-btn--secondary button--disabled' : 'kw-btn kw-btn--secondary'}>
          {t('importCsv.choose')}
          <input type="file" accept=".csv,text/csv" onChange={choose} disabled={busy !== null} className="sr-only" data-testid="import-file" />
        </label>
        {hasDesktop() && (
          <Button kind="ghost" onClick={saveSample} disabled={busy !== null}>
            {t('importCsv.sample')}
          </Button>
        )}
      </div>
      {busy === 'checking' && <p>{t('importCsv.checking')}</p>}
      {busy === 'importing' && <p>{t('importCsv.importing')}</p>}
      {p && (
        <div className="import-preview" data-testid="import-preview">
          <p>{t('importCsv.summary', { total: p.total, toAdd: p.to_add, duplicates: p.duplicates })}</p>
          {p.errors.length > 0 ? (
            <>
              <ul className="import-preview__errors" role="alert">
                {p.errors.map((e, i) => (
                  <li key={i}>{e.line > 0 ? t('importCsv.errorLine', { line: e.line, message: e.message }) : e.message}</li>
                ))}
              </ul>
              <p>{t('importCsv.fixAndRetry')}</p>
            </>
          ) : p.to_add === 0 ? (
            <p>{t('importCsv.nothingToAdd')}</p>
          ) : (
            <>
              <p className="import-preview__head">{t('importCsv.previewTitle')}</p>
              <ul className="import-preview__list">
                {p.preview.map((c) => (
                  <li key={c.inn}>{c.inn}</li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
      {error && <DialogError>{error}</DialogError>}
      <DialogFooter>
        <Button onClick={cancel} disabled={busy !== null}>
          {t('common.close')}
        </Button>
        <Button kind="primary" onClick={submit} disabled={!canSubmit} busy={busy === 'importing'}>
          {t('importCsv.submit', { n: p?.to_add ?? 0 })}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
