import { describe, expect, it } from 'vitest';
import { onceNotice } from './keyringNotice';

describe('onceNotice', () => {
  it('keeps a report made before anyone listens and says it once, to the latest listener', () => {
    const n = onceNotice();
    n.report('org.freedesktop.DBus.Error.ServiceUnknown');
    n.report('second failure');
    const first: string[] = [];
    const stop = n.listen((m) => first.push(`ru:${m}`));
    expect(first).toEqual(['ru:org.freedesktop.DBus.Error.ServiceUnknown']);
    // A new listener (the language changed) hears nothing more, nor does a later failure reach anyone.
    stop();
    const second: string[] = [];
    n.listen((m) => second.push(m));
    n.report('third');
    expect(second).toEqual([]);
    expect(first).toHaveLength(1);
  });

  it('goes to the listener of the moment when the failure comes later', () => {
    const n = onceNotice();
    const heard: string[] = [];
    const stopRu = n.listen((m) => heard.push(`ru:${m}`));
    stopRu();
    n.listen((m) => heard.push(`en:${m}`));
    n.report('no keyring');
    expect(heard).toEqual(['en:no keyring']);
  });
});
