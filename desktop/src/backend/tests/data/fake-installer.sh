#!/bin/bash
# Stand-in for the official Claude Code install script: writes
# ~/.local/bin/claude, which answers --version with FAKE_CLAUDE_VERSION_TEXT
# (default "1.2.3 (Claude Code)"). FAKE_INSTALLER_MODE picks another ending:
#   fail   four lines, then exit 1
#   loud   1 MiB on standard output, then install
#   hang   never exit (a child sleep holds the pipes open)
case "$FAKE_INSTALLER_MODE" in
  fail) printf 'one\ntwo\nthree\nfour\n'; exit 1 ;;
  loud) head -c 1048576 /dev/zero | tr '\0' 'x' ;;
  hang) sleep 600 & wait ;;
esac
mkdir -p "$HOME/.local/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "%s"\n' "${FAKE_CLAUDE_VERSION_TEXT-1.2.3 (Claude Code)}" > "$HOME/.local/bin/claude"
chmod 755 "$HOME/.local/bin/claude"
