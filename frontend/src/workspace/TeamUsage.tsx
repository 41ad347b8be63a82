// The team's limits in the header: the platform limit as remaining of total, the model limit as
// the share left.
import { useI18n } from '../i18n/I18n';
import type { Usage } from './api';

export function TeamUsage({ usage }: { usage: Usage | undefined }) {
  const { t } = useI18n();
  if (!usage?.limits?.length) return null;
  const platform = usage.limits.find((l) => l.resource === 'enrichments');
  const model = usage.limits.find((l) => l.resource === 'model');
  return (
    <span className="usage" data-testid="team-usage" title={t('team.usage')}>
      {platform && <span>{t('team.platform', { remaining: platform.remaining, limit: platform.limit })}</span>}
      {model && model.limit > 0 && (
        <span>{t('team.model', { percent: Math.round((100 * model.remaining) / model.limit) })}</span>
      )}
    </span>
  );
}
