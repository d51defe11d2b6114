import { describe, expect, it } from 'vitest';
import {
  addressSummary, clipboardCode, connectRequest, maskedAddress, readAddress, readProxyAddress, readShareLink,
  rebuildAddress, splitFields,
} from './rules';

describe('share link test', () => {
  const cases: Array<[string, string | null, string | null]> = [
    // [text, label (null: not a link), host]
    ['ss://YWVzLTI1Ni1nY206cGFzcw==#n', 'Shadowsocks', null],
    ['ss://YWVzOnB3@1.2.3.4:8388#tokyo', 'Shadowsocks', '1.2.3.4'],
    ['hy2://pw@[2001:db8::1]:443', 'Hysteria2', '2001:db8::1'],
    ['hysteria2://pw@h.example:443/?sni=x', 'Hysteria2', 'h.example'],
    ['TROJAN://p@h:1', 'Trojan', 'h'],
    ['vless://id@a@b.example:443?type=ws#x', 'VLESS', 'b.example'],
    ['vless://h.example:443', 'VLESS', 'h.example'],
    ['vmess://eyJhZGQiOiJoIn0=', 'VMess', null],
    ['vmess://u@h:1', 'VMess', null],
    ['trojan://p@:443', 'Trojan', null],
    [`trojan://p@${'a'.repeat(253)}:1`, 'Trojan', 'a'.repeat(253)],
    [`trojan://p@${'a'.repeat(254)}:1`, 'Trojan', null],
    ['  trojan://p@h:1  ', 'Trojan', 'h'],
    ['trojan://p@h:1 #a b', null, null],
    ['trojan://', null, null],
    ['wireguard://p@h:1', null, null],
    ['socks5://h:1', null, null],
  ];
  for (const [text, label, host] of cases) {
    it(JSON.stringify(text.slice(0, 40)), () => {
      const link = readShareLink(text);
      if (label === null) expect(link).toBeNull();
      else expect(link).toMatchObject({ label, host });
    });
  }

  it('takes at most 8,192 characters', () => {
    const head = 'vmess://';
    expect(readShareLink(head + 'a'.repeat(8192 - head.length))).not.toBeNull();
    expect(readShareLink(head + 'a'.repeat(8193 - head.length))).toBeNull();
  });
});

describe('proxy address test', () => {
  const cases: Array<[string, object | null]> = [
    ['socks5://h:1', { scheme: 'socks5', host: 'h', port: 1, user: null, pass: null }],
    ['socks5h://[::1]', { scheme: 'socks5', host: '[::1]', port: 1080, user: null, pass: null }],
    ['http://h', { scheme: 'http', host: 'h', port: 80, user: null, pass: null }],
    ['http://u:p%40w@h', { scheme: 'http', host: 'h', port: 80, user: 'u', pass: 'p@w' }],
    ['socks5://a%20b:p%ZZ@h.example:1080/', { user: 'a b', pass: 'p%ZZ', port: 1080 }],
    ['socks5://u@h_1-x.y:65535', { user: 'u', pass: null, host: 'h_1-x.y', port: 65535 }],
    ['socks5://:p@h', { user: null, pass: 'p' }],
    ['socks5://@h', { user: null, pass: null }],
    ['socks5://u:@h', { user: 'u', pass: '' }],
    ['SOCKS5://h:1', null],
    ['https://h:1', null],
    ['socks5://h:0', null],
    ['socks5://h:70000', null],
    ['socks5://h:123456', null],
    ['socks5://h:', null],
    ['socks5://[2001:db8::zz]:1', null],
    ['socks5://[]:1', null],
    ['socks5://h/path', null],
    ['socks5://u/x:p@h', null],
    ['socks5://u:p/x@h', null],
    ['socks5://h ost:1', null],
    [`socks5://${'a'.repeat(253)}`, { port: 1080 }],
    [`socks5://${'a'.repeat(254)}`, null],
  ];
  for (const [text, want] of cases) {
    it(JSON.stringify(text.slice(0, 40)), () => {
      const proxy = readProxyAddress(text);
      if (want === null) expect(proxy).toBeNull();
      else expect(proxy).toMatchObject(want);
    });
  }
});

describe('connect request', () => {
  const cases: Array<[string, object]> = [
    ['', { ok: false, error: 'exit.addr.empty' }],
    ['   ', { ok: false, error: 'exit.addr.empty' }],
    ['SOCKS5://h:1', { ok: false, error: 'exit.addr.invalid' }],
    ['socks5://h:0', { ok: false, error: 'exit.addr.invalid' }],
    ['socks5://h:70000', { ok: false, error: 'exit.addr.invalid' }],
    [' ss://YWVz#n ', { ok: true, args: { url: 'ss://YWVz#n' } }],
    ['socks5h://[::1]', { ok: true, args: { url: 'socks5://[::1]:1080', user: null, pass: null } }],
    ['http://u:p%40w@h', { ok: true, args: { url: 'http://h:80', user: 'u', pass: 'p@w' } }],
    // kinds the engine does not speak are named, not called a wrong format
    ['hysteria://h.example:443?auth=pw', { ok: false, error: 'err.TUNNEL_HYSTERIA_UNSUPPORTED' }],
    [' TUIC://u:p@h:443 ', { ok: false, error: 'err.TUNNEL_TUIC_UNSUPPORTED' }],
    ['wireguard://k@h:51820', { ok: false, error: 'err.TUNNEL_WG_LINK_UNSUPPORTED' }],
    ['trojan-go://p@h:443', { ok: false, error: 'err.TUNNEL_TROJAN_GO_UNSUPPORTED' }],
    ['anytls://pw@h.example:443?sni=h.example', { ok: false, error: 'err.TUNNEL_ANYTLS_UNSUPPORTED' }],
    ['hysteria2+realm://tok@realm.example/room', { ok: false, error: 'err.TUNNEL_HYSTERIA_REALM_UNSUPPORTED' }],
    ['ssr://abc', { ok: false, error: 'exit.addr.invalid' }],
    // what is pasted that is not one link is named for what it holds
    ['节点：trojan://p@h.example:443#东京', { ok: false, error: 'err.TUNNEL_LINK_IN_TEXT' }],
    ['Your link is trojan://p@h.example:443 - enjoy', { ok: false, error: 'err.TUNNEL_LINK_IN_TEXT' }],
    ['ss://YWVz@h:1#a\nss://YWVz@h:2#b', { ok: false, error: 'err.TUNNEL_LINK_IN_TEXT' }],
    [btoa('trojan://p@h.example:443#a\nss://YWVzLTI1Ni1nY206cHc@h.example:8388#b\n').replace(/(.{20})/g, '$1\n'),
      { ok: false, error: 'err.TUNNEL_SUBSCRIPTION' }],
    [btoa('not a list of links'), { ok: false, error: 'exit.addr.invalid' }],
    ['\uFEFFtrojan://p@h.example:443', { ok: true, args: { url: 'trojan://p@h.example:443' } }],
  ];
  for (const [text, want] of cases) it(JSON.stringify(text), () => expect(connectRequest(text)).toEqual(want));

  it('reads a link before a proxy', () => expect(readAddress('trojan://p@h:1').kind).toBe('link'));
});

describe('address summary', () => {
  const t = (key: string, args?: Record<string, string | number>) => `${key}${JSON.stringify(args ?? {})}`;
  const cases: Array<[string, string]> = [
    ['ss://YWVz#n', 'Shadowsocks'],
    ['hy2://pw@[2001:db8::1]:443', 'exit.addr.parsed_link{"label":"Hysteria2","host":"2001:db8::1"}'],
    ['socks5://h', 'exit.addr.parsed{"scheme":"socks5","host":"h","port":1080}'],
    ['socks5://u@h:1', 'exit.addr.parsed_user{"scheme":"socks5","host":"h","port":1,"user":"u"}'],
    ['http://u:p@h:1', 'exit.addr.parsed_user{"scheme":"http","host":"h","port":1,"user":"u"} · ••••'],
    ['socks5://h:0', ''],
    ['', ''],
  ];
  for (const [text, line] of cases) it(JSON.stringify(text), () => expect(addressSummary(readAddress(text), t)).toBe(line));
});

describe('split fields', () => {
  it('open filled from the address', () => {
    expect(splitFields('socks5h://a%20b:p%40ss@[::1]')).toEqual({ hostPort: '[::1]:1080', user: 'a b', pass: 'p@ss' });
    expect(splitFields('not an address')).toEqual({ hostPort: '', user: '', pass: '' });
  });

  const cases: Array<[string, { hostPort: string; user: string; pass: string }, string]> = [
    ['http://h:8080', { hostPort: ' h:3128 ', user: 'a b', pass: 'p@ss' }, 'http://a%20b:p%40ss@h:3128'],
    ['socks5h://h', { hostPort: 'h:1', user: 'u', pass: '' }, 'socks5://u@h:1'],
    ['', { hostPort: 'h:1', user: '', pass: 'p' }, 'socks5://h:1'],
    ['socks5://u:p@h:1', { hostPort: 'h:1', user: 'u:x/y', pass: 'a:b' }, 'socks5://u%3Ax%2Fy:a%3Ab@h:1'],
  ];
  for (const [text, fields, rebuilt] of cases) {
    it(`rebuild ${JSON.stringify(fields)}`, () => expect(rebuildAddress(text, fields)).toBe(rebuilt));
  }

  it('rebuilt text reads back as the fields', () => {
    const fields = { hostPort: '[2001:db8::1]:1', user: 'a b', pass: 'p@ss:/' };
    expect(readProxyAddress(rebuildAddress('', fields))).toMatchObject({ user: 'a b', pass: 'p@ss:/', host: '[2001:db8::1]' });
  });
});

describe('masked address', () => {
  const cases: Array<[string, string]> = [
    ['socks5://u:secret@h:1', 'socks5://u:••••@h:1'],
    ['http://a%20b:p%40ss@h:3128', 'http://a%20b:••••@h:3128'],
    ['socks5://:p@h', 'socks5://:••••@h'],
    ['socks5://u@h:1', 'socks5://u@h:1'],
    ['socks5://h:1', 'socks5://h:1'],
  ];
  for (const [text, shown] of cases) it(text, () => expect(maskedAddress(text)).toBe(shown));
});

describe('clipboard code', () => {
  const allowed = 'aZ09_-#.~';
  const of = (n: number) => allowed.repeat(Math.ceil(n / allowed.length)).slice(0, n);
  const cases: Array<[string, string | null]> = [
    [of(19), null], [of(20), of(20)], [of(512), of(512)], [of(513), null],
    [`  ${of(20)}\n`, of(20)], [`${of(10)} ${of(10)}`, null], [`${of(20)}/`, null], ['', null],
  ];
  for (const [text, code] of cases) it(`${JSON.stringify(text.slice(0, 24))} (${text.length})`, () => expect(clipboardCode(text)).toBe(code));
});
