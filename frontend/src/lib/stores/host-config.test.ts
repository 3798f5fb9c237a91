import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { HostConfig } from '../types';
import { avatarBase, takeHostConfig } from './host-config';

describe('the host configuration', () => {
  const cloud = { url: 'https://abc.supabase.co', anon_key: 'anon' };
  it.each<[string, HostConfig | null, typeof cloud | null, string | null]>([
    ['nothing', null, null, null],
    ['cloud only', cloud, cloud, null],
    ['avatar only', { url: null, anon_key: null, avatar_url: 'http://127.0.0.1:9' }, null, 'http://127.0.0.1:9'],
    ['both', { ...cloud, avatar_url: 'https://heads.example' }, cloud, 'https://heads.example'],
    ['an empty avatar address', { ...cloud, avatar_url: '' }, cloud, null]
  ])('%s', (_name, answer, settings, avatar) => {
    expect(takeHostConfig(answer)).toEqual(settings);
    expect(get(avatarBase)).toBe(avatar);
  });
});
