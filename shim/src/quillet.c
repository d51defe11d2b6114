/* quillet: the browser handed to Claude Code. Sign-in addresses (and anything
 * not plainly a web address) are printed for the app to pick up; ordinary
 * web addresses are handed to the system opener. C library only, no heap. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quillet/signin_hosts.h"

#ifndef QUILLET_OPENER
/* This must stay a string literal, because the error message in main joins it to its neighbours at
   compile time. */
#define QUILLET_OPENER "/usr/bin/open"
#endif

#define MAX_URL 16384
#define MAX_HOST 255

static const char *const LOGIN_HOSTS[] = {QUILLET_SIGNIN_DOMAINS, QUILLET_CONSOLE_HOST};

/* Plain ASCII ranges do not depend on the locale, and taking unsigned char keeps bytes above 0x7F
   from turning negative. */
static int is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static int is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static unsigned char to_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

/* True when [p, p+n) equals the lower-case literal, ignoring ASCII case. */
static int ieq_prefix(const char *p, size_t n, const char *lit) {
    /* The lengths must be equal, so this is a whole match: "http" does not match "https". */
    size_t len = strlen(lit);
    if (n != len) return 0;
    for (size_t i = 0; i < n; i++) {
        if (to_lower((unsigned char)p[i]) != (unsigned char)lit[i]) return 0;
    }
    return 1;
}

/* An entry itself or any subdomain of it; "evilclaude.ai" is not "claude.ai". */
static int is_login_host(const char *host) {
    /* The comparison is byte for byte, so the host must arrive in lower case and without a
       trailing dot, as may_open prepares it. */
    size_t hl = strlen(host);
    for (size_t i = 0; i < sizeof LOGIN_HOSTS / sizeof LOGIN_HOSTS[0]; i++) {
        const char *e = LOGIN_HOSTS[i];
        size_t el = strlen(e);
        if (hl == el && memcmp(host, e, el) == 0) return 1;
        /* For "evilclaude.ai" the lengths are 13 and 9, and the byte at index 3 is "l", not a dot,
           so it is no match. The length test comes first and keeps that index from going below
           zero. */
        if (hl > el && memcmp(host + hl - el, e, el) == 0 && host[hl - el - 1] == '.') return 1;
    }
    return 0;
}

/* Writes the address with every byte outside 0x20..0x7E as %XX. */
static int print_url(const char *u) {
    static const char hex[] = "0123456789ABCDEF";
    /* Bytes are read as unsigned so that the shift gives an index from 0 to 15. A newline becomes
       %0A, which keeps the address on one line. */
    for (const unsigned char *p = (const unsigned char *)u; *p; p++) {
        if (*p >= 0x20 && *p <= 0x7E) {
            if (putchar(*p) == EOF) return 74;
        } else {
            if (putchar('%') == EOF || putchar(hex[*p >> 4]) == EOF ||
                putchar(hex[*p & 0x0F]) == EOF)
                return 74;
        }
    }
    if (putchar('\n') == EOF) return 74;
    /* Output may still sit in the buffer, so a failed write can first show up here. The 74 becomes
       the exit status. */
    if (fflush(stdout) != 0) return 74;
    return 0;
}

static int all_digits(const char *p, size_t n) {
    /* An empty run counts as digits, so "host:" with nothing after the colon is accepted. */
    for (size_t i = 0; i < n; i++) {
        if (!is_digit((unsigned char)p[i])) return 0;
    }
    return 1;
}

/* Whether an http(s) address U (scheme ends at u[colon]) is safe to open. */
static int may_open(const char *u, size_t len, size_t colon) {
    for (size_t i = 0; i < len; i++) {
        /* Some address parsers treat a backslash as a slash, which would change where the host
           ends. Such an address is printed instead. */
        unsigned char c = (unsigned char)u[i];
        if (c < 0x21 || c > 0x7E || c == '\\') return 0;
    }
    if (len < colon + 3 || u[colon + 1] != '/' || u[colon + 2] != '/') return 0;
    const char *auth = u + colon + 3;
    size_t alen = 0;
    while (auth[alen] && auth[alen] != '/' && auth[alen] != '?' && auth[alen] != '#') alen++;
    if (alen == 0) return 0;

    const char *hp = auth;
    size_t hplen = alen;
    for (size_t i = alen; i > 0; i--) {
        if (auth[i - 1] == '@') {
            hp = auth + i;
            hplen = alen - i;
            break;
        }
    }
    if (hplen == 0) return 0;

    if (hp[0] == '[') {
        size_t close = 0;
        for (size_t i = 1; i < hplen; i++) {
            if (hp[i] == ']') {
                close = i;
                break;
            }
        }
        if (close == 0) return 0;
        for (size_t i = 1; i < close; i++) {
            unsigned char c = (unsigned char)hp[i];
            if (!is_hex(c) && c != ':' && c != '.') return 0;
        }
        /* For "[::1]:8080" the host part is 10 long and the bracket closes at 4, leaving 5: the
           colon and four digits. */
        size_t rest = hplen - close - 1;
        if (rest == 0) return 1;
        const char *r = hp + close + 1;
        if (r[0] != ':' || rest - 1 > 5 || !all_digits(r + 1, rest - 1)) return 0;
        return 1; /* an address literal is never a sign-in host */
    }

    size_t hlen = hplen;
    for (size_t i = 0; i < hplen; i++) {
        if (hp[i] == ':') {
            /* The first colon starts the port, so a second one fails the digit check. */
            size_t plen = hplen - i - 1;
            if (plen > 5 || !all_digits(hp + i + 1, plen)) return 0;
            hlen = i;
            break;
        }
    }
    if (hlen < 1 || hlen > MAX_HOST) return 0;
    char host[MAX_HOST + 1];
    for (size_t i = 0; i < hlen; i++) {
        unsigned char c = (unsigned char)hp[i];
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return 0;
        host[i] = (char)to_lower(c);
    }
    /* "claude.ai." names the same host as "claude.ai", so one final dot is dropped before the
       lookup. A lone "." is kept and refused below. */
    if (hlen >= 2 && host[hlen - 1] == '.') hlen--;
    host[hlen] = '\0';
    if (host[0] == '.') return 0;
    return !is_login_host(host);
}

static const char *opener_name(void) {
    /* The opener's last path component becomes its argv[0], "open" for the default path. */
    const char *slash = strrchr(QUILLET_OPENER, '/');
    return slash ? slash + 1 : QUILLET_OPENER;
}

int main(int argc, char **argv) {
    /* No address starts with "-": a help option gets the usage line. */
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs("usage: quillet <url>\n", stderr);
        return 64;
    }
    const char *u = argv[1];
    size_t len = strlen(u);
    size_t colon = 0;
    int scheme_ok = len >= 2 && len <= MAX_URL && is_alpha((unsigned char)u[0]);
    if (scheme_ok) {
        size_t i = 1;
        while (i < len) {
            unsigned char c = (unsigned char)u[i];
            if (c == ':') break;
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
                scheme_ok = 0;
                break;
            }
            i++;
        }
        /* Reaching the end means that no colon was found, so there is no scheme. */
        if (i >= len) scheme_ok = 0;
        colon = i;
    }
    if (!scheme_ok) {
        fputs("quillet: not a URL; nothing opened\n", stderr);
        return 64;
    }

    /* Whatever fails either test, such as "mailto:x" or a sign-in page, is not an error; it goes
       on to print_url. */
    if ((ieq_prefix(u, colon, "http") || ieq_prefix(u, colon, "https")) && may_open(u, len, colon)) {
        char *const args[] = {(char *)opener_name(), argv[1], NULL};
        /* On success this never returns, and the opener's exit status becomes this program's. The
           lines below run only on failure. */
        execv(QUILLET_OPENER, args);
        /* The error number is saved first because the output calls may change it. */
        int e = errno;
        fputs("quillet: exec " QUILLET_OPENER ": ", stderr);
        fputs(strerror(e), stderr);
        fputc('\n', stderr);
        return 126;
    }
    return print_url(u);
}
