// The team's limits in the header: the platform limit as remaining of total, the model limit as
// the share left.
import { useI18n } from '../i18n/I18n';
import type { Usage } from './api';

export function TeamUsage({ usage }: { usage: Usage | undefined }) {
  const { t } = useI18n();
  if (!usage?.limits?.length) return null;
  const platform = usage.limits.find((l) => l.resource === 'enrichments');
  const model = usage.limits.find((l) => l.resource === 'model');
  const parts = [
    platform ? t('team.platform', { remaining: platform.remaining, limit: platform.limit }) : null,
    model && model.limit > 0 ? t('team.model', { percent: Math.round((100 * model.remaining) / model.limit) }) : null,
  ].filter((p): p is string => p !== null);
  // The whole text in the tooltip: a narrow header cuts it short.
  return (
    <span className="usage" data-testid="team-usage" title={`${t('team.usage')}: ${parts.join(' · ')}`}>
      {parts.map((p) => (
        <span key={p}>{p}</span>
      ))}
    </span>
  );
}
