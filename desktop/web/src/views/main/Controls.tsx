// The controls: the card with the protection switch and the channel row,
// the two key tiles and the surface row.
import { useRef, useState } from 'preact/hooks';
import { SwitchRow } from '../../components/controls';
import { InlineReason, LiveText, ProgressRing, SignalBars } from '../../components/indicators';
import { protectionOn, shownExitText, signalLevel } from '../../display';
import { useStore, useText } from '../../hooks';
import { protectOn } from '../../protectOn';
import { store } from '../../store';
import type { BlockCondition, ProgressEvent, State } from '../../types';
import { Icon } from '../../components/icons';
import { useReason, type Reason, type ReasonElement } from './reason';
import { busyFlags, switchOutcome, type BusyFlags } from './rules';
import { SurfaceRow } from './SurfaceRow';

type Show = (element: ReasonElement, text: string | null) => void;

const protectPercent = (state: State, progress: ProgressEvent | undefined) => progress?.percent ?? state.pending?.percent ?? null;

function ProtectSwitch({ state, busy, reason, show }: { state: State; busy: BusyFlags; reason: Reason | null; show: Show }) {
  const t = useText();
  const progress = useStore((d) => d.progress['protect.on']);
  // A press while our own protect-on runs counts as protecting too, and
  // shows as busy at once, before the backend's first progress event.
  const running = useRef(false);
  const [pressed, setPressed] = useState(false);
  const protecting = busy.protecting || running.current;
  const press = async () => {
    switch (switchOutcome(state, protecting)) {
      case 'busy': return show('switch', t('protect.reason_busy'));
      case 'no_exit': return show('switch', t('protect.reason_no_exit'));
      case 'confirm_off': return store.openDialog('confirm_off');
      case 'protect_on':
        running.current = true;
        setPressed(true);
        try {
          show('switch', await protectOn());
        } finally {
          running.current = false;
          setPressed(false);
        }
    }
  };
  const percent = protectPercent(state, progress);
  return (
    <SwitchRow
      class="control-row"
      label={t('protect.label')}
      checked={protectionOn(state)}
      onToggle={() => void press()}
      busy={busy.protecting || pressed ? { percent, text: t('protect.busy') } : undefined}
    >
      {reason?.element === 'switch' && <InlineReason text={reason.text} quiet />}
    </SwitchRow>
  );
}

export function blockStatusKey(condition: BlockCondition | null | undefined): string {
  switch (condition) {
    case 'channel_down': return 'exit.status.unreachable';
    case 'auth_rejected':
    case 'unreachable':
    case 'unstable':
    case 'session_over':
    case 'offline':
    case 'not_running':
    case 'service_silent':
    case 'engine_restarting':
    case 'port_held':
      return `exit.status.${condition}`;
    default: return 'exit.status.blocked';
  }
}

function ChannelRow({ state, importing }: { state: State; importing: boolean }) {
  const t = useText();
  const exit = state.exit;
  const set = !!exit && exit.kind !== 'none';
  const name = shownExitText(exit?.name, t);
  const blocked = state.light === 'blocked';
  const level = blocked ? 0 : signalLevel(exit?.latency_ms);
  // The real reason of a block: the channel is blamed only when it failed.
  const status = blocked ? t(blockStatusKey(exit?.condition), { port: exit?.held_port ?? '' }) : null;
  const value = status ? t('exit.value_status', { name, status }) : name;
  // The name holds what the row shows (for voice control) within its own
  // wording: a channel that is down says so, and without a channel the
  // row's words come first.
  const label = set
    ? t('hero.exit_aria', { name: value, speed: t(`signal.${level}`) })
    : `${t('key.exit')} ${t('key.exit_none')}，${t('hero.exit_none')}`;
  return (
    <button
      type="button"
      class="control-row channel-row"
      aria-label={label}
      aria-busy={importing ? true : undefined}
      onClick={() => store.openSheet('exit', set ? {} : { change: true })}
    >
      <Icon name="pin" />
      <span class="control-label">{t('key.exit')}</span>{' '}
      {set ? (
        <>
          {/* The name and the reason each on a line of their own, so that
              both show whole in either language. */}
          <span class={status ? 'control-value channel-down' : 'control-value'}>
            <span class="channel-name">{name}</span>
            {status && <>{' '}<span class="channel-status">{status}</span></>}
          </span>
          <SignalBars level={level} />
        </>
      ) : (
        <span class="control-value channel-none">{t('key.exit_none')}</span>
      )}
    </button>
  );
}

interface TileSpec {
  element: 'check' | 'clean';
  icon: 'check' | 'clean';
  title: string;
  sub: string;
  sheet: 'health' | 'clean';
  busy(b: BusyFlags): boolean;
  // The reason key while the tile is unavailable, else null.
  unavailable(b: BusyFlags): string | null;
}

export const tiles: TileSpec[] = [
  {
    element: 'check', icon: 'check', title: 'key.check', sub: 'key.check_sub', sheet: 'health',
    busy: (b) => b.checking,
    unavailable: (b) => (b.cleaning ? 'key.reason_cleaning' : null),
  },
  {
    element: 'clean', icon: 'clean', title: 'key.clean', sub: 'key.clean_sub', sheet: 'clean',
    busy: (b) => b.cleaning,
    unavailable: (b) => (b.protecting ? 'key.reason_protecting' : b.checking ? 'key.reason_checking' : null),
  },
];

function KeyTile({ spec, busy, reason, show }: { spec: TileSpec; busy: BusyFlags; reason: Reason | null; show: Show }) {
  const t = useText();
  const working = spec.busy(busy);
  const why = spec.unavailable(busy);
  const titleId = `tile-${spec.element}-title`;
  const descId = `tile-${spec.element}-desc`;
  const reasonId = `tile-${spec.element}-reason`;
  const reasoned = reason?.element === spec.element;
  // Named by all it shows (for voice control), its title first.
  const names = [titleId, descId, reasoned ? reasonId : null].filter(Boolean).join(' ');
  return (
    <button
      type="button"
      class={`key-tile key-tile-${spec.element}`}
      aria-labelledby={names}
      aria-describedby={descId}
      aria-disabled={why ? true : undefined}
      aria-busy={working ? true : undefined}
      onClick={() => (why ? show(spec.element, t(why)) : store.openSheet(spec.sheet))}
    >
      <span class="tile-well">{working ? <ProgressRing /> : <Icon name={spec.icon} />}</span>
      <span class="tile-text">
        <span class="tile-title" id={titleId}>{t(spec.title)}</span>{' '}
        <span class="tile-sub type-caption" id={descId}>{t(working ? 'key.busy' : spec.sub)}</span>
      </span>
      {reasoned && <>{' '}<span class="tile-reason" id={reasonId} aria-hidden="true">{reason.text}</span></>}
    </button>
  );
}

export function Controls({ state }: { state: State }) {
  const progress = useStore((d) => d.progress);
  const t = useText();
  const busy = busyFlags(state, progress);
  const [reason, show] = useReason();
  const percent = protectPercent(state, progress['protect.on']);
  const protecting = busy.protecting ? (percent == null ? t('protect.busy') : `${t('protect.busy')} ${Math.round(percent)}%`) : '';
  return (
    <div class="controls">
      {/* The reasons, shown by the element they explain, are announced here. */}
      <LiveText text={reason?.text} />
      {/* The switch's work and how far it got. */}
      <LiveText text={protecting} />
      <div class="control-card">
        <ProtectSwitch state={state} busy={busy} reason={reason} show={show} />
        <ChannelRow state={state} importing={busy.importing} />
      </div>
      <div class="key-tiles">
        {tiles.map((spec) => <KeyTile key={spec.element} spec={spec} busy={busy} reason={reason} show={show} />)}
      </div>
      <SurfaceRow surfaces={state.surfaces} />
    </div>
  );
}
