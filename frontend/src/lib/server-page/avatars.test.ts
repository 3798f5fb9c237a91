// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { AvatarLoader } from './avatars';

/** A loader whose images come on and off screen when the test says so. */
function loaderWithScreen(limit: number) {
  let report: IntersectionObserverCallback = () => {};
  const watched = new Set<Element>();
  const loader = new AvatarLoader(limit, (callback) => {
    report = callback;
    return { observe: (e) => watched.add(e), unobserve: (e) => watched.delete(e), disconnect: () => watched.clear() };
  });
  const screen = (image: Element, isIntersecting: boolean) =>
    report([{ target: image, isIntersecting } as IntersectionObserverEntry], {} as IntersectionObserver);
  return { loader, screen, watched };
}

function avatar(loader: AvatarLoader, name: string, failures: string[] = []) {
  const image = document.createElement('img');
  const detach = loader.image(name, `http://heads.test/avatar/${encodeURIComponent(name)}/64`, () => failures.push(name))(image);
  return { image, detach, asking: () => image.hasAttribute('src') };
}

describe('avatar loader', () => {
  it('asks only for images on screen, at most the limit at once, the next as one ends or leaves', () => {
    const { loader, screen } = loaderWithScreen(2);
    const [a, b, c, d] = ['A', 'B', 'C', 'D'].map((name) => avatar(loader, name));
    expect([a, b, c, d].map((x) => x.asking())).toEqual([false, false, false, false]);

    for (const x of [a, b, c, d]) screen(x.image, true);
    expect([a, b, c, d].map((x) => x.asking())).toEqual([true, true, false, false]);

    a.image.dispatchEvent(new Event('load'));
    expect(a.image.getAttribute('src')).toBe('http://heads.test/avatar/A/64');
    expect(c.asking()).toBe(true);

    // B scrolls away before its image came: its request ends and D's starts.
    screen(b.image, false);
    expect([b.asking(), d.asking()]).toEqual([false, true]);
    // A row that goes away gives its request up too.
    d.detach();
    expect(d.asking()).toBe(false);
    screen(b.image, true);
    expect(b.asking()).toBe(true);
  });

  it('does not ask again for a name whose image failed', () => {
    const failures: string[] = [];
    const { loader, screen, watched } = loaderWithScreen(32);
    const first = avatar(loader, 'Jörg der Große', failures);
    screen(first.image, true);
    first.image.dispatchEvent(new Event('error'));
    expect(failures).toEqual(['Jörg der Große']);
    expect(loader.failed('Jörg der Große')).toBe(true);
    expect(watched.has(first.image)).toBe(false);
    expect(loader.failed('Steve')).toBe(false);
  });

  it('gives every request up when closed', () => {
    const { loader, screen } = loaderWithScreen(32);
    const shown = ['A', 'B'].map((name) => avatar(loader, name));
    for (const x of shown) screen(x.image, true);
    loader.close();
    expect(shown.map((x) => x.asking())).toEqual([false, false]);
  });
});
