// What the panel says of a turn's events: the progress line of a status and the usage estimate.
import type { T } from '../i18n/I18n';
import { pluralRu, type Locale } from '../i18n/messages';
import type { ChatEvent } from './transport';

const MAX_FIELD = 500;
const str = (v: unknown) => (typeof v === 'string' ? v.slice(0, MAX_FIELD) : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

/** The statuses whose events show a progress text in the status line. */
export const PROGRESS = new Set([
  'searching_2gis', 'companies', 'loaded_file', 'enriching', 'social_start', 'browser_approval',
  'tg_collecting', 'tg_members_start', 'tg_done', 'tg_flood_wait', 'ig_lpr_start', 'ig_searching', 'saved',
]);

/** The progress text of an event, or null when its status has none. */
export function progressText(ev: ChatEvent, t: T): string | null {
  switch (ev.status) {
    case 'searching_2gis': {
      const region = str(ev.region_name) || str(ev.region_id) || t('log.defaultRegion');
      const fnsRegion = str(ev.fns_region) || region;
      const codes = Array.isArray(ev.okved) ? ev.okved.slice(0, 50).map(str).filter((c) => c !== '') : [];
      const query = str(ev.query);
      if (codes.length === 0) return t('log.searching2gis', { query, region });
      const okved = codes.join(', ');
      return query ? t('log.searching2gisFns', { query, region, okved, fnsRegion }) : t('log.searchingFns', { okved, fnsRegion });
    }
    case 'companies':
      return t('log.companies', { count: str(ev.count) });
    case 'loaded_file':
      return t('log.loadedFile', { count: str(ev.count) });
    case 'enriching':
      return t('log.enriching', { index: str(ev.index), total: str(ev.total), name: str(ev.company) || str(ev.site) });
    case 'social_start':
      return t('log.socialStart');
    case 'browser_approval':
      return t('log.browserApproval');
    case 'tg_collecting':
    case 'tg_members_start':
      return t('log.tg', { channel: str(ev.channel) });
    case 'tg_done':
      return t('log.tgDone', { channel: str(ev.channel), members: str(ev.members) });
    case 'tg_flood_wait':
      return t('log.tgFloodWait', { channel: str(ev.channel), seconds: str(ev.seconds) });
    case 'ig_lpr_start':
    case 'ig_searching':
      return t('log.ig', { profile: str(ev.profile) });
    case 'saved':
      return t('log.saved', { file: str(ev.out_file), rows: str(ev.rows) });
  }
  return null;
}

export interface Estimate {
  platform_upper_bound: number;
  can_reserve: boolean | null;
  companies?: number;
  operations?: number;
}

const count = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v >= 0;

/** The estimate of an event, or null when it has another shape. */
export function parseEstimate(ev: ChatEvent): Estimate | null {
  if (!count(ev.platform_upper_bound)) return null;
  const canReserve = ev.can_reserve === undefined || ev.can_reserve === null ? null : ev.can_reserve;
  if (canReserve !== null && typeof canReserve !== 'boolean') return null;
  for (const k of ['companies', 'operations'] as const) if (ev[k] !== undefined && !count(ev[k])) return null;
  const e: Estimate = { platform_upper_bound: ev.platform_upper_bound as number, can_reserve: canReserve };
  if (ev.companies !== undefined) e.companies = ev.companies as number;
  if (ev.operations !== undefined) e.operations = ev.operations as number;
  return e;
}

type Key = Parameters<T>[0];

// Russian takes three forms by the usual rule; English one form for 1 and another for the rest.
function plural(locale: Locale, n: number, t: T, one: Key, few: Key, many: Key) {
  const key = (locale === 'ru' ? pluralRu(n, one, few, many) : n === 1 ? one : many) as Key;
  return t(key, { n });
}

export function estimateText(e: Estimate, t: T, locale: Locale = 'ru'): string {
  const n = e.platform_upper_bound;
  if (n === 0) {
    if (e.companies === 0) return t('chat.estimate.noCompanies');
    if (e.operations === 0) return t('chat.estimate.noPaid');
    return t('chat.estimate.none');
  }
  if (e.companies === undefined || e.operations === undefined) return t('chat.estimate.upTo', { n });
  const companies = plural(locale, e.companies, t, 'chat.estimate.companyOne', 'chat.estimate.companyFew', 'chat.estimate.companyMany');
  const columns = plural(locale, e.operations, t, 'chat.estimate.columnOne', 'chat.estimate.columnFew', 'chat.estimate.columnMany');
  return t('chat.estimate.upToDetail', { n, companies, columns });
}
