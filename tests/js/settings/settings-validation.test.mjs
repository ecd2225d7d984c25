import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  LauncherError,
  SettingsValidationError,
  settingsProblem,
  validateJvmArguments,
  validateMemory,
} from '../../../web/src/settings/settings-validation.js';

const RAM = (line) => `Объём RAM задаётся в полях выше. Удалите параметр ${line}.`;
const DASH = 'Укажите один JVM-параметр с «-» в каждой строке, без внешних кавычек.';
const RESERVED = (line) => `Параметр ${line} управляет запуском игры. Его задаёт лаунчер.`;
const EQUALS = 'Запишите значение параметра через «=» в той же строке.';
const SIZE = 'Дополнительные параметры должны занимать не больше 16 КБ.';
const LINES = 'Можно добавить не больше 128 параметров.';
const RANGE = 'Объём памяти должен быть целым числом от 512 до 65536 МБ.';
const ORDER = 'Минимальный объём памяти не может превышать максимальный.';

const lines = (count, text = '-Dx=1') => Array.from({ length: count }, () => text).join('\n');

describe('JVM argument rules', () => {
  // [name, text, message or null when accepted]
  const rows = [
    ['16384 characters', `-D${'a'.repeat(16382)}`, null],
    ['16385 characters', `-D${'a'.repeat(16383)}`, SIZE],
    ['16384 UTF-16 units of Cyrillic pass though they are more bytes', `-D${'я'.repeat(16382)}`, null],
    ['not a string', 42, SIZE],
    ['128 lines', lines(128), null],
    ['129 lines', lines(129), LINES],
    ['blank lines and CR LF do not count', `${lines(128, '-Dx=1\r\n   \r\n')}`, null],
    ['-Xmx4G', '-Xmx4G', RAM('-Xmx4G')],
    ['-Xms512m after a good line', '-Dok=1\n  -Xms512m  ', RAM('-Xms512m')],
    ['-XX:+MaxHeapSize=2g', '-XX:+MaxHeapSize=2g', RAM('-XX:+MaxHeapSize=2g')],
    ['-XX:MaxRAMPercentage=75 is a prefix match', '-XX:MaxRAMPercentage=75', RAM('-XX:MaxRAMPercentage=75')],
    ['-Xss2m', '-Xss2m', null],
    ['-Xmn256m', '-Xmn256m', null],
    ['no dash', 'Xmx4G', DASH],
    ['quoted', '"-Dfile.encoding=UTF-8"', DASH],
    ['tab inside', '-Da=1\t-Db=2', DASH],
    ['DEL inside', '-Da=\u007f', DASH],
    ['-jar', '-jar', RESERVED('-jar')],
    ['--', '--', RESERVED('--')],
    ['--source=17', '--source=17', RESERVED('--source=17')],
    ['-source=17', '-source=17', RESERVED('-source=17')],
    ['-Djava.class.path=x', '-Djava.class.path=x', RESERVED('-Djava.class.path=x')],
    ['-jar=x', '-jar=x', null],
    ['bare --add-opens', '--add-opens', EQUALS],
    ['--add-opens with =', '--add-opens=java.base/java.lang=ALL-UNNAMED', null],
    ['--add-opens with a blank', '--add-opens java.base/java.lang=ALL-UNNAMED', null],
    ['the first failing line decides', '-jar\n-Xmx4G', RESERVED('-jar')],
    ['empty text', '', null],
  ];
  for (const [name, text, message] of rows) {
    test(name, () => {
      if (message === null) assert.doesNotThrow(() => validateJvmArguments(text));
      else assert.throws(() => validateJvmArguments(text), { message });
    });
  }

  test('the accepted lines are trimmed and non-empty', () => {
    assert.deepEqual(validateJvmArguments(' -Da=1 \r\n\n-Db=2'), ['-Da=1', '-Db=2']);
  });
});

describe('memory rules', () => {
  // [min, max, field or null, message]
  const rows = [
    [512, 65536, null],
    [1024, 1024, null],
    [511, 4096, 'minMemoryMb', RANGE],
    [1024, 65537, 'maxMemoryMb', RANGE],
    [1024.5, 4096, 'minMemoryMb', RANGE],
    [Number.NaN, 4096, 'minMemoryMb', RANGE],
    [100, 100000, 'minMemoryMb', RANGE],
    [4096, 2048, 'minMemoryMb', ORDER],
  ];
  for (const [min, max, field, message] of rows) {
    test(`${min} / ${max}`, () => {
      if (field === null) return assert.doesNotThrow(() => validateMemory(min, max));
      assert.throws(
        () => validateMemory(min, max),
        (error) => {
          assert.ok(error instanceof SettingsValidationError);
          assert.ok(error instanceof LauncherError);
          assert.equal(error.name, 'SettingsValidationError');
          assert.equal(error.code, 'INVALID_SETTINGS');
          assert.deepEqual(error.details, { field });
          assert.equal(error.message, message);
          return true;
        },
      );
    });
  }

  test('a LauncherError without details has an empty object', () => {
    const error = new LauncherError('x', 'CODE');
    assert.equal(error.name, 'LauncherError');
    assert.deepEqual(error.details, {});
  });
});

test('settingsProblem gives the JVM message before the memory one, "" when all pass', () => {
  assert.equal(settingsProblem({ customJvmArguments: '-jar', minMemoryMb: 1, maxMemoryMb: 1 }), RESERVED('-jar'));
  assert.equal(settingsProblem({ customJvmArguments: '', minMemoryMb: 1, maxMemoryMb: 1 }), RANGE);
  assert.equal(settingsProblem({ customJvmArguments: '-Da=1', minMemoryMb: 512, maxMemoryMb: 512 }), '');
});
