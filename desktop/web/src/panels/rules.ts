// What the channel and sign-in panels make of pasted text: share links,
// proxy addresses, the split fields of a proxy address and sign-in codes.
// Pure functions, so the panels only draw and send.

export type LinkScheme = 'hysteria2' | 'vless' | 'vmess' | 'trojan' | 'ss';

export interface ShareLink {
  scheme: LinkScheme;
  label: string;
  // The server's host as shown, or null when the link does not name one
  // readably (always null for vmess, whose rest is an encoded blob).
  host: string | null;
}

export type ProxyScheme = 'socks5' | 'http';

export interface ProxyAddress {
  scheme: ProxyScheme;
  // As written; an IPv6 host keeps its square brackets so that it can be
  // joined with a port again.
  host: string;
  port: number;
  user: string | null;
  pass: string | null;
}

const linkLabels: Record<LinkScheme, string> = {
  hysteria2: 'Hysteria2', vless: 'VLESS', vmess: 'VMess', trojan: 'Trojan', ss: 'Shadowsocks',
};

const linkSchemes: Record<string, LinkScheme> = {
  hysteria2: 'hysteria2', hy2: 'hysteria2', vless: 'vless', vmess: 'vmess', trojan: 'trojan', ss: 'ss',
};

const maxLinkChars = 8192;
const maxHostChars = 253;

const linkShape = /^([A-Za-z0-9]+):\/\/(.+)$/;

// Counted in characters, not UTF-16 units.
function charCount(text: string): number {
  return Array.from(text).length;
}

function linkHost(scheme: LinkScheme, rest: string): string | null {
  if (scheme === 'vmess') return null;
  let part = rest.split(/[#?]/, 1)[0];
  part = part.split('/', 1)[0];
  const at = part.lastIndexOf('@');
  if (at >= 0) part = part.slice(at + 1);
  else if (scheme === 'ss') return null;
  const bracketed = /^\[([^\]]*)\]/.exec(part);
  const host = bracketed ? bracketed[1] : part.split(':', 1)[0];
  const n = charCount(host);
  return n >= 1 && n <= maxHostChars ? host : null;
}

export function readShareLink(text: string): ShareLink | null {
  const trimmed = text.trim();
  if (/\s/.test(trimmed) || charCount(trimmed) > maxLinkChars) return null;
  const m = linkShape.exec(trimmed);
  if (!m) return null;
  const scheme = linkSchemes[m[1].toLowerCase()];
  if (!scheme) return null;
  return { scheme, label: linkLabels[scheme], host: linkHost(scheme, m[2]) };
}

// Lower-case scheme only: an upper-case one is refused rather than guessed.
// The user holds no ":", "@" or "/", the password no "@" or "/".
const proxyShape =
  /^(socks5h?|http):\/\/(?:([^:@/]*)(?::([^@/]*))?@)?(\[[^\]]*\]|[A-Za-z0-9._-]+)(?::(\d{1,5}))?\/?$/;

function isIPv6(inner: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(inner) || !inner.includes(':')) return false;
  try {
    return new URL(`http://[${inner}]/`).hostname.startsWith('[');
  } catch {
    return false;
  }
}

function decoded(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export function readProxyAddress(text: string): ProxyAddress | null {
  const m = proxyShape.exec(text.trim());
  if (!m) return null;
  const [, written, user, pass, host, portText] = m;
  if (host.startsWith('[') ? !isIPv6(host.slice(1, -1)) : charCount(host) > maxHostChars) return null;
  const scheme: ProxyScheme = written === 'http' ? 'http' : 'socks5';
  const port = portText === undefined ? (scheme === 'http' ? 80 : 1080) : Number(portText);
  if (port < 1 || port > 65535) return null;
  const u = user === undefined || user === '' ? null : decoded(user);
  const p = pass === undefined ? null : decoded(pass);
  return { scheme, host, port, user: u, pass: p };
}

export type ReadAddress =
  | { kind: 'empty' }
  | { kind: 'link'; link: ShareLink }
  | { kind: 'proxy'; proxy: ProxyAddress }
  // Not one link, with the code the backend's reader names it by.
  | { kind: 'named'; code: string }
  | { kind: 'invalid' };

// Share links of kinds the engine does not speak, with the code the link
// reader refuses each with: the user is told the kind, not "wrong format".
const unspokenLinks: Record<string, string> = {
  hysteria: 'TUNNEL_HYSTERIA_UNSUPPORTED', tuic: 'TUNNEL_TUIC_UNSUPPORTED',
  wireguard: 'TUNNEL_WG_LINK_UNSUPPORTED', 'trojan-go': 'TUNNEL_TROJAN_GO_UNSUPPORTED',
  anytls: 'TUNNEL_ANYTLS_UNSUPPORTED', 'hysteria2+realm': 'TUNNEL_HYSTERIA_REALM_UNSUPPORTED',
};

const own = (table: Record<string, unknown>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

// Whether a scheme is one of a link or a proxy address, as people paste them.
function knownScheme(scheme: string): boolean {
  const s = scheme.toLowerCase();
  return own(linkSchemes, s) || own(unspokenLinks, s) || ['http', 'https', 'socks5', 'socks5h'].includes(s);
}

// Every "scheme://" of a known scheme in the text, at its first letter.
function linkStarts(text: string): number[] {
  const out: number[] = [];
  for (const m of text.matchAll(/[A-Za-z][A-Za-z0-9+.-]*(?=:\/\/)/g)) {
    if (knownScheme(m[0])) out.push(m.index ?? 0);
  }
  return out;
}

// What people paste that is not one link: a provider's subscription (a
// list of links in base64, often wrapped), or a message or page holding a
// link among other words, or several links.
function pastedKind(trimmed: string): string | null {
  const packed = trimmed.replace(/\s+/g, '');
  if (/^[A-Za-z0-9+/_=-]+$/.test(packed)) {
    try {
      const bytes = Uint8Array.from(atob(packed.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '')),
        (c) => c.charCodeAt(0));
      const decoded = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      if (linkStarts(decoded).length > 0) return 'TUNNEL_SUBSCRIPTION';
    } catch {
      // not base64 of text
    }
  }
  const starts = linkStarts(trimmed);
  if (starts.length > 1 || (starts.length === 1 && (starts[0] !== 0 || /\s/.test(trimmed)))) {
    return 'TUNNEL_LINK_IN_TEXT';
  }
  return null;
}

// The share link test first; the proxy test only when that fails.
export function readAddress(text: string): ReadAddress {
  const trimmed = text.trim();
  if (trimmed === '') return { kind: 'empty' };
  const link = readShareLink(text);
  if (link) return { kind: 'link', link };
  const scheme = /^([A-Za-z0-9+.-]+):\/\//.exec(trimmed)?.[1].toLowerCase();
  if (scheme !== undefined && own(unspokenLinks, scheme) && !/\s/.test(trimmed)) {
    return { kind: 'named', code: unspokenLinks[scheme] };
  }
  const proxy = readProxyAddress(text);
  if (proxy) return { kind: 'proxy', proxy };
  const pasted = pastedKind(trimmed);
  return pasted ? { kind: 'named', code: pasted } : { kind: 'invalid' };
}

export type SetProxyArgs = { url: string } | { url: string; user: string | null; pass: string | null };

export type ConnectRequest =
  | { ok: true; args: SetProxyArgs }
  // A text key: the empty or invalid field, or the refusal of a link's kind.
  | { ok: false; error: string };

// What the connect button sends to the backend's exit.set_proxy: a link as
// it was pasted (trimmed), a proxy with its account apart from the url so
// that credentials never travel inside a url.
export function connectRequest(text: string): ConnectRequest {
  const read = readAddress(text);
  switch (read.kind) {
    case 'empty': return { ok: false, error: 'exit.addr.empty' };
    case 'invalid': return { ok: false, error: 'exit.addr.invalid' };
    case 'named': return { ok: false, error: `err.${read.code}` };
    case 'link': return { ok: true, args: { url: text.trim() } };
    case 'proxy': {
      const { scheme, host, port, user, pass } = read.proxy;
      return { ok: true, args: { url: `${scheme}://${host}:${port}`, user, pass } };
    }
  }
}

export type Lookup = (key: string, args?: Record<string, string | number>) => string;

const hiddenPassword = ' · ••••';

// The line under the address field, or "" while the text is neither.
export function addressSummary(read: ReadAddress, t: Lookup): string {
  if (read.kind === 'link') {
    const { label, host } = read.link;
    return host === null ? label : t('exit.addr.parsed_link', { label, host });
  }
  if (read.kind !== 'proxy') return '';
  const { scheme, host, port, user, pass } = read.proxy;
  const line = user === null
    ? t('exit.addr.parsed', { scheme, host, port })
    : t('exit.addr.parsed_user', { scheme, host, port, user });
  return pass === null ? line : line + hiddenPassword;
}

export interface SplitFields {
  hostPort: string;
  user: string;
  pass: string;
}

// The split fields as they open, filled from the address as it reads now.
export function splitFields(text: string): SplitFields {
  const proxy = readProxyAddress(text);
  if (!proxy) return { hostPort: '', user: '', pass: '' };
  return { hostPort: `${proxy.host}:${proxy.port}`, user: proxy.user ?? '', pass: proxy.pass ?? '' };
}

// The address text rebuilt from the split fields, keeping the scheme the
// address had; the account is percent-encoded so that any character in it
// survives the proxy test again.
export function rebuildAddress(text: string, fields: SplitFields): string {
  const scheme = readProxyAddress(text)?.scheme ?? 'socks5';
  let account = '';
  if (fields.user !== '') {
    account = encodeURIComponent(fields.user);
    if (fields.pass !== '') account += ':' + encodeURIComponent(fields.pass);
    account += '@';
  }
  return `${scheme}://${account}${fields.hostPort.trim()}`;
}

const passwordPart = /^(\s*[^\s:/@]+:\/\/[^:@/]*):[^@/]*@/;

// The address as the read-only field shows it while split: the first
// password part (":" password "@") becomes ":••••@".
export function maskedAddress(text: string): string {
  return text.replace(passwordPart, '$1:••••@');
}

const codeShape = /^[A-Za-z0-9_\-#.~]{20,512}$/;

// The sign-in code in a clipboard text, or null when the text is not one.
export function clipboardCode(text: string): string | null {
  const trimmed = text.trim();
  return codeShape.test(trimmed) ? trimmed : null;
}
