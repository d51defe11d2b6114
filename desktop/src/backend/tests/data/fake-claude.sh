#!/bin/sh
# Stand-in for the Claude command-line tool's "auth login". FAKE_CLAUDE_MODE
# picks what follows the address:
#   success      take the code, store the sign-in where Claude Code keeps
#                it without a keychain (.credentials.json, 0600, in
#                CLAUDE_CONFIG_DIR or ~/.claude), print "Login successful"
#                and stay
#   oauth-error  take the code, print "OAuth error" and exit 0
#   fail         take the code and exit 1 without a word
#   early        exit before any address
#   mute         never print an address
# FAKE_CLAUDE_SAY is the printf format of the tool's own line with the
# address ("none": leave it to the browser alone); the code's bytes go to
# FAKE_CLAUDE_CODE_FILE; the tool's pid to FAKE_CLAUDE_PID_FILE.
[ "$1 $2" = "auth login" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
[ -n "$FAKE_CLAUDE_PID_FILE" ] && echo $$ > "$FAKE_CLAUDE_PID_FILE"
url="https://claude.ai/oauth/authorize?code=true&client_id=9d1c&state=xyz"
case "$FAKE_CLAUDE_MODE" in
  early) echo "Claude Code: not available"; exit 3 ;;
  mute) exec sleep 600 ;;
esac
echo "Read the guide at https://docs.example.com/claude/login."
say="${FAKE_CLAUDE_SAY:-Opening \033[1;34m%s\033[0m.\n}"
[ "$say" = none ] || printf "$say" "$url"
"$BROWSER" "$url"
cat > "${FAKE_CLAUDE_CODE_FILE:-/dev/null}"
case "$FAKE_CLAUDE_MODE" in
  success)
    dir="${CLAUDE_CONFIG_DIR:-${HOME:?}/.claude}"
    (umask 077 && mkdir -p "$dir" && printf '%s\n' \
      '{"claudeAiOauth":{"accessToken":"sk-ant-oat01-standin","refreshToken":"sk-ant-ort01-standin","expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"pro"}}' \
      >"$dir/.credentials.json")
    echo "Login successful"
    exec sleep 600 ;;
  oauth-error) echo "OAuth error: invalid_grant" >&2; exit 0 ;;
  *) exit 1 ;;
esac
