// jsdom has media elements without playback. This stands in for it: each element keeps its own
// position, duration, paused flag and error, fires the events a browser would, and a new source
// (or a call of load()) starts it over at 0 and paused, as the load of a real element does.
import { act } from "@testing-library/react";

interface MediaState {
  currentTime: number;
  duration: number;
  paused: boolean;
  readyState: number;
  error: { code: number; message: string } | null;
}

const states = new WeakMap<HTMLMediaElement, MediaState>();
export let defaultDuration = 300;

function stateOf(el: HTMLMediaElement): MediaState {
  let s = states.get(el);
  if (!s) {
    s = { currentTime: 0, duration: NaN, paused: true, readyState: 0, error: null };
    states.set(el, s);
  }
  return s;
}

function fire(el: HTMLMediaElement, type: string) {
  el.dispatchEvent(new Event(type));
}

export function installFakeMedia(): void {
  const proto = HTMLMediaElement.prototype;
  Object.defineProperty(proto, "currentTime", {
    configurable: true,
    get(this: HTMLMediaElement) {
      return stateOf(this).currentTime;
    },
    set(this: HTMLMediaElement, t: number) {
      stateOf(this).currentTime = t;
      fire(this, "timeupdate");
    },
  });
  for (const key of ["duration", "paused", "readyState", "error"] as const) {
    Object.defineProperty(proto, key, {
      configurable: true,
      get(this: HTMLMediaElement) {
        return stateOf(this)[key];
      },
    });
  }
  proto.play = function (this: HTMLMediaElement) {
    const s = stateOf(this);
    if (s.paused) {
      s.paused = false;
      fire(this, "play");
      if (s.readyState >= 2) fire(this, "playing");
    }
    return Promise.resolve();
  };
  proto.pause = function (this: HTMLMediaElement) {
    const s = stateOf(this);
    if (!s.paused) {
      s.paused = true;
      fire(this, "pause");
    }
  };
  proto.load = function (this: HTMLMediaElement) {
    loads.set(this, (loads.get(this) ?? 0) + 1);
    startOver(this);
    fire(this, "emptied");
  };
  const setAttribute = Element.prototype.setAttribute;
  proto.setAttribute = function (this: HTMLMediaElement, name: string, value: string) {
    setAttribute.call(this, name, value);
    if (name === "src") startOver(this);
  };
}

function startOver(el: HTMLMediaElement): void {
  Object.assign(stateOf(el), { currentTime: 0, paused: true, error: null, readyState: 0, duration: NaN });
}

const loads = new WeakMap<HTMLMediaElement, number>();
// How often the page called load() on the element.
export function loadsOf(el: HTMLMediaElement): number {
  return loads.get(el) ?? 0;
}

// The element has read its metadata (and, for a video, its first frame).
export async function loadMedia(el: HTMLMediaElement, duration = defaultDuration): Promise<void> {
  await act(async () => {
    const s = stateOf(el);
    s.duration = duration;
    s.readyState = 4;
    fire(el, "loadedmetadata");
    fire(el, "durationchange");
    fire(el, "loadeddata");
    if (!s.paused) fire(el, "playing");
  });
}

// The position moves on without an event, as between two "timeupdate"s.
export async function runTo(el: HTMLMediaElement, t: number): Promise<void> {
  await act(async () => {
    stateOf(el).currentTime = t;
  });
}

// The position moves on by itself, as during playback.
export async function playTo(el: HTMLMediaElement, t: number): Promise<void> {
  await act(async () => {
    stateOf(el).currentTime = t;
    fire(el, "timeupdate");
  });
}

export async function failMedia(el: HTMLMediaElement, error: { code: number; message: string } | null): Promise<void> {
  await act(async () => {
    stateOf(el).error = error;
    fire(el, "error");
  });
}
