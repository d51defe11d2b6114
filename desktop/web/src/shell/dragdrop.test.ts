import { describe, expect, it } from 'vitest';
import { dragDropOf, pathsOfUriList } from './dragdrop';

describe('dropped paths', () => {
  const cases: Array<[string, string[]]> = [
    ['file:///home/u/key.vlkey', ['/home/u/key.vlkey']],
    ['file:///home/u/a%20b.vlkey\r\nfile:///tmp/c', ['/home/u/a b.vlkey', '/tmp/c']],
    ['# comment\nfile://localhost/tmp/x', ['/tmp/x']],
    ['https://example.com/x', []],
    ['file://otherhost/x', []],
    ['not a uri', []],
    ['', []],
  ];
  for (const [list, paths] of cases) it(JSON.stringify(list), () => expect(pathsOfUriList(list)).toEqual(paths));
});

describe("the shell's drag and drop payload", () => {
  const cases: Array<[unknown, unknown]> = [
    [{ type: 'over' }, { type: 'over' }],
    [{ type: 'leave', paths: ['/x'] }, { type: 'leave' }],
    [{ type: 'drop', paths: ['/a', 3, '', '/b'] }, { type: 'drop', paths: ['/a', '/b'] }],
    [{ type: 'drop' }, { type: 'drop', paths: [] }],
    [{ type: 'enter' }, null],
    [null, null],
  ];
  for (const [payload, want] of cases) it(JSON.stringify(payload), () => expect(dragDropOf(payload)).toEqual(want));
});
