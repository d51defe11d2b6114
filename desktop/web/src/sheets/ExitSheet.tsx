// Sheet "exit": the current channel, the proof that isolation holds, the
// routes the engine can use, the connection test and the change of channel.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../command';
import { Button, Disclosure } from '../components/controls';
import { Icon } from '../components/icons';
import { SheetFrame } from '../frames/SheetFrame';
import { useSheetGuard } from '../guard';
import { useStore, useText } from '../hooks';
import { ChannelPanel } from '../panels/ChannelPanel';
import { store } from '../store';
import type { RouteRow } from '../types';
import { ConnectionTest } from './exit/ConnectionTest';
import { CurrentChannel } from './exit/CurrentChannel';
import { EvidenceCard } from './exit/EvidenceCard';
import { RoutesCard } from './exit/RoutesCard';
import { exitIsSet, provesIsolation, routeRows, routeSubject } from './exit/rules';
import type { SheetProps } from './types';

export function ExitSheet({ props, close }: SheetProps) {
  const t = useText();
  const guard = useSheetGuard(props);
  const exit = useStore((d) => d.state?.exit);
  const evidence = useStore((d) => d.state?.evidence);
  const unfenced = useStore((d) => d.state?.unfenced);
  // With isolation off only a proxy can be tried before it is taken, and
  // there is no isolation to prove.
  const off = useStore((d) => d.state?.light === 'off');
  const proves = useStore((d) => provesIsolation(d.state));
  const vendorHint = props.vendorHint === true;
  const set = exitIsSet(exit);
  const [changeOn, setChange] = useState(() => props.change === true || vendorHint || !set);
  // Without an exit there is nothing else to show: the panel stays until the
  // state brings the new exit, even once the panel is done.
  const change = changeOn || !set;
  const [proxyPath, setProxyPath] = useState(false);
  const [routes, setRoutes] = useState<RouteRow[] | null>(null);

  const subject = routeSubject(exit);
  useEffect(() => {
    const ticket = guard.begin('routes');
    call('exit.list_routes').then(
      (answer) => guard.current(ticket) && setRoutes(routeRows(answer)),
      () => guard.current(ticket) && setRoutes(null),
    );
  }, [subject]);

  const endChange = () => {
    setChange(false);
    setProxyPath(false);
  };

  return (
    <SheetFrame title={t('exit.title')} testId="sheet-exit" onClose={close}>
      {set && (
        <CurrentChannel exit={exit}>
          {!change && (
            <>
              <Button variant="primary" big pill onClick={() => setChange(true)}>
                <Icon name="door" />
                {t('exit.change')}
              </Button>
              <ConnectionTest guard={guard} />
            </>
          )}
        </CurrentChannel>
      )}
      {set && !change && (
        <EvidenceCard
          exit={exit}
          evidence={evidence}
          unfenced={unfenced}
          off={!proves}
          onTree={() => store.openSheet('tree')}
        />
      )}
      {change && (
        <section class="exit-change" data-testid="exit-change">
          {set && <p class="caption">{t(off ? 'exit.change_lead_off' : 'exit.change_lead')}</p>}
          <ChannelPanel
            mode={proxyPath ? 'proxy' : 'key'}
            onMode={(mode) => setProxyPath(mode === 'proxy')}
            onDone={endChange}
            vendorHint={vendorHint}
            small={set}
          />
          {set && (
            <Button variant="link" small onClick={endChange}>
              {t('common.cancel')}
            </Button>
          )}
        </section>
      )}
      {set && (
        <Disclosure label={t('common.details')}>
          <RoutesCard rows={routes} />
        </Disclosure>
      )}
    </SheetFrame>
  );
}
