import { describe, expect, it } from 'vitest';
import { formatRoute, isInAppLink, parseRoute, type Route } from './route';

describe('parseRoute', () => {
  it.each<[string, Route]>([
    ['/', { kind: 'home' }],
    ['/w/acme', { kind: 'workspace', workspace: 'acme', tab: 'boards' }],
    ['/w/acme/boards/b1', { kind: 'workspace', workspace: 'acme', tab: 'boards', board: 'b1' }],
    ['/w/acme/unknown', { kind: 'workspace', workspace: 'acme', tab: 'boards' }],
    ['/w/acme/team', { kind: 'workspace', workspace: 'acme', tab: 'team' }],
    ['/w/acme/client/assistant', { kind: 'workspace', workspace: 'acme', tab: 'client', assistant: true }],
    ['/w/%D0%BC%D0%BE%D0%B8/boards/a%2Fb', { kind: 'workspace', workspace: 'мои', tab: 'boards', board: 'a/b' }],
    ['/settings/nope', { kind: 'settings', section: 'interface' }],
    ['/settings/connections', { kind: 'settings', section: 'connections' }],
    ['/a//b', { kind: 'home' }],
    ['/w/%E0%A4%A/boards', { kind: 'home' }],
    ['/personal', { kind: 'legacy', owner: 'personal', rest: '' }],
    ['/org_1/members', { kind: 'legacy', owner: 'org_1', rest: 'members' }],
    ['/a/b/c', { kind: 'home' }],
  ])('%s', (path, want) => {
    expect(parseRoute(path)).toEqual(want);
  });

  it.each(['/w/acme/boards/b1', '/w/acme/client/assistant', '/w/a%2Fb/team', '/settings/assistant', '/org_1/members', '/'])(
    'formats %s back to itself',
    (path) => expect(formatRoute(parseRoute(path))).toBe(path),
  );
});

describe('isInAppLink', () => {
  it.each([
    ['/w/acme', true],
    ['//evil.example/x', false],
    ['/\\evil.example', false],
    ['/w/a b', false],
    ['https://kelpwing.example/', false],
  ])('%s → %s', (href, want) => expect(isInAppLink(href)).toBe(want));
});
