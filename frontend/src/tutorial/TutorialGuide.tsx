// The getting-started guide: a card in a corner of the workspace, one step at a time, that never
// blocks the screen behind it. It shows until the user finishes or skips it once.
import { useState } from 'react';
import { useI18n } from '../i18n/I18n';
import { STEPS, markTutorial, tutorialSeen } from './guide';

export function TutorialGuide() {
  const { t } = useI18n();
  const [open, setOpen] = useState(() => !tutorialSeen());
  const [step, setStep] = useState(0);
  if (!open) return null;
  const finish = () => {
    markTutorial(true);
    setOpen(false);
  };
  const last = step === STEPS.length - 1;
  return (
    <aside className="tutorial" aria-label={t('tutorial.title')} data-testid="tutorial" onKeyDown={(e) => e.key === 'Escape' && finish()}>
      <p className="tutorial__step">
        {t('tutorial.title')} · {t('tutorial.step', { n: step + 1, total: STEPS.length })}
      </p>
      <h3>{t(STEPS[step].title)}</h3>
      <p>{t(STEPS[step].text)}</p>
      <div className="tutorial__buttons">
        <button className="link" onClick={finish}>
          {t('tutorial.skip')}
        </button>
        {step > 0 && <button onClick={() => setStep(step - 1)}>{t('tutorial.back')}</button>}
        <button className="primary" onClick={() => (last ? finish() : setStep(step + 1))}>
          {last ? t('tutorial.done') : t('tutorial.next')}
        </button>
      </div>
    </aside>
  );
}
