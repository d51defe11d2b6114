// The line icons of the interface, drawn in the current colour.
// The icons of the actions a state or notice offers.
export type ActionIcon = 'arrow' | 'shield' | 'door' | 'broom' | 'site' | 'bubble';

export type IconName =
  | 'padlock'
  | ActionIcon | 'pin' | 'gear' | 'terminal' | 'globe' | 'monitor' | 'check' | 'clean' | 'download' | 'browser' | 'tick' | 'file'
  | 'tree';

const paths: Record<IconName, string> = {
  // circular arrow
  arrow: 'M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.8h-2.8',
  // shield with a tick
  shield: 'M8 1.8l5 1.9v3.8c0 3-2.1 5.4-5 6.7-2.9-1.3-5-3.7-5-6.7V3.7zM5.6 8l1.7 1.7 3.1-3.2',
  // door with an arrow
  door: 'M9 2.5H3.5v11H9M6.5 8h7M11 5.5L13.5 8 11 10.5',
  // broom
  broom: 'M12.5 2L8 6.5M5.5 6.5l4 4-1.5 3.5L2 8z',
  // padlock
  padlock: 'M4 7.5h8v6.5H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5M8 10v1.5',
  // box with an outward arrow
  site: 'M7 3H3v10h10V9M9.5 2.5h4v4M13.5 2.5L7.5 8.5',
  // speech bubble
  bubble: 'M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z',
  pin: 'M8 14.5s4.5-4.3 4.5-8a4.5 4.5 0 0 0-9 0c0 3.7 4.5 8 4.5 8zM8 8a1.6 1.6 0 1 0 0-3.2A1.6 1.6 0 0 0 8 8z',
  gear: 'M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4',
  terminal: 'M2 3h12v10H2zM4.5 6l2 2-2 2M8 10.5h3.5',
  globe: 'M8 1.8a6.2 6.2 0 1 0 0 12.4A6.2 6.2 0 0 0 8 1.8zM1.8 8h12.4M8 1.8c-2.2 2.4-2.2 10 0 12.4M8 1.8c2.2 2.4 2.2 10 0 12.4',
  monitor: 'M2 2.5h12v8.5H2zM5.5 14h5M8 11v3',
  check: 'M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.3 10.3L14 14',
  clean: 'M12.5 2L8 6.5M5.5 6.5l4 4-1.5 3.5L2 8z',
  download: 'M8 2v8.5M4.5 7L8 10.5 11.5 7M3 13.5h10',
  browser: 'M2 3h12v10H2zM2 6h12M4 4.5h.5M5.7 4.5h.5',
  tick: 'M3.5 8.3l3 3 6-6.6',
  // sheet with a folded corner
  file: 'M4 1.5h5l3.5 3.5v9.5h-8.5zM9 1.5v3.5h3.5',
  // a parent box above two children
  tree: 'M5.5 2.5h5v3h-5zM8 5.5v3M4 8.5h8M4 8.5v2.5M12 8.5v2.5M2.5 11h3v2.5h-3zM10.5 11h3v2.5h-3z',
};

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg class={`icon icon-${name}`} width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <path d={paths[name]} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
