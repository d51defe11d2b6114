import { describe, expect, it, vi } from 'vitest';

const sent: [string, object][] = [];
vi.mock('./command', () => ({
  call: (name: string, args: object) => {
    sent.push([name, args]);
    return Promise.reject(new Error('no backend'));
  },
}));

const { apiAddress, appliedNote, parsePort, portDigits, saveSetting, withPort } = await import('./settings');
const { Store } = await import('./store');

describe('saveSetting', () => {
  it('changes the store at once, the language with it, and sends the value', () => {
    const store = new Store();
    store.set({ settings: { language: 'zh-CN', autostart: false, allow_local_ports: [], custom_api_base: null, enhanced_protection: false, tray_color_icons: true, preferred_surface: null } });
    saveSetting('language', 'en', store);
    saveSetting('custom_api_base', null, store);
    expect(store.get().lang).toBe('en');
    expect(store.get().settings?.language).toBe('en');
    expect(sent).toEqual([
      ['settings.set', { key: 'language', value: 'en' }],
      ['settings.set', { key: 'custom_api_base', value: null }],
    ]);
  });
});

describe('port field', () => {
  it.each([
    ['80a8b0', '8080'],
    ['123456', '12345'],
    ['-1', '1'],
    ['', ''],
  ])('keeps %j as %j', (typed, kept) => expect(portDigits(typed)).toBe(kept));

  it.each([
    ['1024', 1024],
    ['7890', 7890],
    ['65535', 65535],
    ['1023', null],
    ['80', null],
    ['1', null],
    ['0', null],
    ['65536', null],
    ['', null],
    ['08080', 8080],
  ])('reads %j as %j', (text, port) => expect(parsePort(text)).toBe(port));

  it('adds a port once, sorted', () => {
    expect(withPort([443, 9000], 8080)).toEqual([443, 8080, 9000]);
    expect(withPort([8080], 8080)).toBeNull();
  });
});

describe('appliedNote', () => {
  it.each([
    [{ ok: true, applied: true, error_code: null }, { key: 'settings.applied' }],
    [{ ok: true, applied: false, error_code: null }, { key: 'settings.applies_on_install' }],
    [{ ok: false, applied: false, error_code: 'DAEMON_NOT_RUNNING' }, { key: 'settings.not_applied', reason: 'err.DAEMON_NOT_RUNNING' }],
    [undefined, { key: 'settings.not_applied', reason: 'common.failed' }],
  ])('says %j as %j', (answer, note) => expect(appliedNote(answer)).toEqual(note));
});

describe('apiAddress', () => {
  it.each([
    ['https://api.example', 'https://api.example'],
    ['  https://api.example/v1  ', 'https://api.example/v1'],
    ['https://', null],
    ['https:// x', null],
    ['https:///x', null],
    ['http://x', null],
    ['', null],
  ])('%j → %j', (typed, address) => expect(apiAddress(typed)).toBe(address));
});
