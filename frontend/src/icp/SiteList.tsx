// The customer sites as removable chips with one input: Enter, "," or a blank add what is typed,
// Backspace in an empty input removes the last site, a paste with a separator adds the input and
// the pasted text, leaving the input adds what is typed.
import { memo, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { useI18n } from '../i18n/I18n';
import { addSites, hasSeparator, siteKey, SITES_MAX } from './sites';

// A list far over the limit shows its first sites and how many more there are.
const CHIPS_SHOWN = 100;

export const SiteList = memo(function SiteList(props: {
  id: string;
  sites: string[];
  onChange: (sites: string[]) => void;
  readOnly: boolean;
  describedBy?: string;
}) {
  const { t } = useI18n();
  const { sites, onChange, readOnly } = props;
  const [input, setInput] = useState('');
  const tooMany = sites.length > SITES_MAX;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (readOnly || e.nativeEvent.isComposing) return;
    const r = siteKey(e.key, sites, input);
    if (!r.handled) return;
    e.preventDefault();
    if (r.list.length !== sites.length) onChange(r.list);
    setInput(r.input);
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    if (readOnly) return;
    const pasted = e.clipboardData.getData('text');
    if (!hasSeparator(pasted)) return;
    e.preventDefault();
    // The input as the paste would leave it (the pasted text in place of the selection).
    const el = e.currentTarget;
    const from = el.selectionStart ?? input.length;
    const to = el.selectionEnd ?? from;
    onChange(addSites(sites, input.slice(0, from) + pasted + input.slice(to)));
    setInput('');
  };
  const onBlur = () => {
    if (readOnly || input.trim() === '') return;
    onChange(addSites(sites, input));
    setInput('');
  };

  return (
    <div className={`icp-sites${tooMany ? ' icp-sites--invalid' : ''}${readOnly ? ' icp-sites--locked' : ''}`} data-testid="icp-sites">
      <ul className="icp-sites__list" aria-label={t('icp.sites')}>
        {sites.slice(0, CHIPS_SHOWN).map((s, i) => (
          <li key={`${i}:${s}`} className="icp-chip">
            <span>{s}</span>
            {!readOnly && (
              <button type="button" className="icp-chip__remove" aria-label={t('icp.removeSite', { site: s })} onClick={() => onChange(sites.filter((_, j) => j !== i))}>
                ✕
              </button>
            )}
          </li>
        ))}
        {sites.length > CHIPS_SHOWN && <li className="icp-chip icp-chip--more">{t('icp.sitesMore', { n: sites.length - CHIPS_SHOWN })}</li>}
      </ul>
      <input
        id={props.id}
        className="icp-sites__input"
        value={input}
        placeholder={sites.length === 0 ? t('icp.sitesPlaceholder') : ''}
        aria-label={t('icp.sitesInput')}
        aria-describedby={props.describedBy}
        aria-invalid={tooMany}
        readOnly={readOnly}
        onChange={(e) => setInput(e.target.value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onBlur={onBlur}
      />
    </div>
  );
});
