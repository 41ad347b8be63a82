// The place of a screen that comes in a later version.
import { useI18n } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';

export function NotYet({ what, children }: { what: MessageKey; children?: React.ReactNode }) {
  const { t } = useI18n();
  return (
    <section className="not-yet" data-testid="not-yet">
      <h2>{t('notYet.title')}</h2>
      <p>{t(what)}</p>
      {children}
    </section>
  );
}
