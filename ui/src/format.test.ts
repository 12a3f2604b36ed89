import { describe, expect, it } from 'vitest';
import { addTags, dbTypeChoices, pendingEntry, runDuration, snapshotProfileId, splitTags, stepDuration, toInt } from './format';

describe('durations', () => {
  it.each([
    ['2024-01-01T00:00:00Z', '2024-01-01T00:00:00.250Z', '250ms'],
    ['2024-01-01T00:00:00Z', '2024-01-01T00:00:01.250Z', '1.3s'],
    ['2024-01-01T00:00:00Z', undefined, ''],
  ])('step %s to %s is %s', (a, b, want) => expect(stepDuration(a, b)).toBe(want));

  it.each([
    ['2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '<1s'],
    ['2024-01-01T00:00:00Z', '2024-01-01T00:00:42Z', '42s'],
    ['2024-01-01T00:00:00Z', '2024-01-01T00:02:40Z', '3m'],
  ])('run %s to %s is %s', (a, b, want) => expect(runDuration(a, b)).toBe(want));
});

describe('inputs', () => {
  it('splits at commas and keeps the rest', () => {
    expect(splitTags('a,b,')).toEqual({ parts: ['a', 'b'], rest: '' });
    expect(splitTags(' a , ,c')).toEqual({ parts: ['a'], rest: 'c' });
    expect(addTags(['a'], ['a', 'b', 'b'])).toEqual(['a', 'b']);
  });
  it('turns what holds no number into the fallback', () => {
    expect(toInt('x', 1)).toBe(1);
    expect(toInt('7', 1)).toBe(7);
  });
});

describe('snapshot profile', () => {
  const t = { storage_profile_id: 'p', sanitized_storage_profile_id: 's' };
  it.each([
    ['sanitized', t, 's'],
    ['original', t, 'p'],
    ['sanitized', { storage_profile_id: 'p', sanitized_storage_profile_id: '' }, 'p'],
  ])('%s uses its profile', (type, target, want) =>
    expect(snapshotProfileId(type, target)).toBe(want));
});

describe('target form', () => {
  it.each([
    [undefined, ['postgres', 'mysql']],
    ['mysql', ['postgres', 'mysql']],
    ['mariadb', ['postgres', 'mysql', 'mariadb']],
    ['postgresql', ['postgres', 'mysql', 'postgresql']],
  ])('a stored type %s is offered among %j', (stored, want) =>
    expect(dbTypeChoices(stored).map((c) => c.value)).toEqual(want));

  it('names the stored words it knows', () => {
    expect(dbTypeChoices('mariadb').at(-1)?.label).toBe('MariaDB (mariadb)');
    expect(dbTypeChoices('other').at(-1)?.label).toBe('other (stored)');
  });

  it.each([
    ['', '', false, {}],
    [' users ', 'id > 0', false, { entry: ['users', 'id > 0'] }],
    ['orders', '12', true, { entry: ['orders', 12] }],
    ['orders', 'many', true, { entry: ['orders', 0] }],
    ['', 'id > 0', false, { missingKey: true }],
    ['  ', '5', true, { missingKey: true }],
  ])('key %j and value %j (numeric %s) pending at save', (k, v, numeric, want) =>
    expect(pendingEntry(k, v, numeric)).toEqual(want));
});
