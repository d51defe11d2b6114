// A file path that wraps after its slashes: a long path breaks between its
// folders rather than inside a name ("Applicatio / n").
import { Fragment } from 'preact';

export function PathText({ path }: { path: string }) {
  const parts = path.split('/');
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {part}
          {i < parts.length - 1 && '/'}
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </>
  );
}
