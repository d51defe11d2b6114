/* The domains Claude's sign-in and account pages are served on. Shared by the
 * shim (which prints addresses on them instead of opening them) and the app's
 * sign-in reader (which picks such an address out of the tool's output), so
 * the two can never disagree. Lower-case ASCII, no trailing dot; every
 * subdomain of an entry counts as the entry. */
#ifndef QUILLET_SIGNIN_HOSTS_H
#define QUILLET_SIGNIN_HOSTS_H

/* Claude's web app, its product site and the company's own domain. */
#define QUILLET_SIGNIN_DOMAINS "claude.ai", "claude.com", "anthropic.com"
/* The developer console; a subdomain of the company's domain, listed for
 * the shim's table of all four. */
#define QUILLET_CONSOLE_HOST "console.anthropic.com"

#endif
