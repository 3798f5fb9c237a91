import { describe, expect, it } from 'vitest';
import { splitHostPort } from './net';

describe('splitHostPort', () => {
  it.each([
    ['[2001:db8::1]:19132', '2001:db8::1', '19132'],
    ['[::1]', '::1', ''],
    ['203.0.113.7:19132', '203.0.113.7', '19132'],
    ['play.example.net:25565', 'play.example.net', '25565'],
    ['a:b:c', 'a:b', 'c'],
    ['192.168.1.20', '192.168.1.20', ''],
    ['this-host', 'this-host', '']
  ])('%s → %s / %s', (text, host, port) => {
    expect(splitHostPort(text)).toEqual({ host, port });
  });
});
