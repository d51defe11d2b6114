import { describe, expect, it, vi } from 'vitest';

const sent: [string, object][] = [];
vi.mock('./command', async (actual) => ({
  ...(await actual<typeof import('./command')>()),
  call: (name: string, args: object) => {
    sent.push([name, args]);
    if (name === 'settings.set' && (args as { key: string }).key === 'allow_local_ports')
      return Promise.reject({ code: 'CONFIG_INVALID', detail: 'PORT_BELOW_1024' });
    return Promise.reject(new Error('no backend'));
  },
}));

const { apiAddress, effectNote, parsePort, portDigits, refusalNote, saveSetting, withPort } = await import('./settings');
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

describe('effectNote', () => {
  const effect = (standing: string, error_code: string | null = null, detail: string | null = null) =>
    ({ standing, error_code, detail }) as Parameters<typeof effectNote>[0];
  it.each([
    [effect('in_effect'), { key: 'settings.applied' }],
    [effect('when_on'), { key: 'settings.applies_on_install' }],
    [effect('waiting'), { key: 'settings.applies_when_answering' }],
    [effect('refused', 'CONFIG_INVALID', 'PORTS_INVALID'), { key: 'settings.not_applied', reason: 'err.CONFIG_INVALID.PORTS_INVALID' }],
    [effect('refused', 'INTERNAL_ERROR', 'X'), { key: 'settings.not_applied', reason: 'err.INTERNAL_ERROR' }],
    [null, null],
    [undefined, null],
  ])('says %j as %j', (given, note) => expect(effectNote(given)).toEqual(note));
});

describe('refusalNote', () => {
  it('says a refused save was not saved, and why', async () => {
    const answer = await saveSetting('allow_local_ports', [80, 8080], new Store());
    expect(refusalNote(answer)).toEqual({ key: 'settings.refused', reason: 'err.CONFIG_INVALID.PORT_BELOW_1024' });
    expect(refusalNote({ ok: true, applied: false })).toBeNull();
    expect(refusalNote(undefined)).toBeNull();
  });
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
