// Answers arrive in any order, and may arrive after the view that asked was
// closed or asked again. A view tags each request with a ticket; an answer
// whose ticket is no longer current is dropped.
import { useRef } from 'preact/hooks';
import { useShown } from './hooks';
import { store as pageStore, type Store } from './store';

export interface Ticket {
  channel: string;
  id: number;
}

export class RequestGuard {
  private readonly latest = new Map<string, number>();
  private next = 0;

  // alive: whether the view that asks is still the one shown.
  constructor(private readonly alive: () => boolean = () => true) {}

  // A new request on a channel; it supersedes the channel's earlier ones.
  begin(channel: string): Ticket {
    const id = ++this.next;
    this.latest.set(channel, id);
    return { channel, id };
  }

  current(ticket: Ticket): boolean {
    return this.alive() && this.latest.get(ticket.channel) === ticket.id;
  }
}

// The guard of one opening of a sheet: its tickets go stale when the view
// unmounts, or when the store's sheet is no longer the one opened with these
// props (closed, even while its exit motion still shows, or replaced).
export function useSheetGuard(props: object, store: Store = pageStore): RequestGuard {
  const { shown } = useShown();
  const ref = useRef<RequestGuard | null>(null);
  if (!ref.current) ref.current = new RequestGuard(() => shown() && store.get().sheet?.props === props);
  return ref.current;
}
