// Rules for the extra JVM arguments and the heap limits of the settings form.
// The JVM rules throw plain errors whose message is the text to show; the
// memory rule throws a SettingsValidationError naming the field.

const TEXT = Object.freeze({
  tooLarge: 'Дополнительные параметры должны занимать не больше 16 КБ.',
  tooMany: 'Можно добавить не больше 128 параметров.',
  heap: (line) => `Объём RAM задаётся в полях выше. Удалите параметр ${line}.`,
  oneOption: 'Укажите один JVM-параметр с «-» в каждой строке, без внешних кавычек.',
  reserved: (line) => `Параметр ${line} управляет запуском игры. Его задаёт лаунчер.`,
  needsEquals: 'Запишите значение параметра через «=» в той же строке.',
  memoryRange: 'Объём памяти должен быть целым числом от 512 до 65536 МБ.',
  memoryOrder: 'Минимальный объём памяти не может превышать максимальный.',
});

// String length, so UTF-16 code units: 16 KB of text, not of bytes.
export const MAX_JVM_TEXT = 16384;
export const MAX_JVM_LINES = 128;
export const MIN_MEMORY_MB = 512;
export const MAX_MEMORY_MB = 65536;

const HEAP = /^-Xm[sx]|^-XX:(?:[+-]?(?:InitialHeapSize|MaxHeapSize|MinHeapSize|MaxRAM|InitialRAM|MinRAM))/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;
const RESERVED = new Set([
  '-cp',
  '-classpath',
  '--class-path',
  '-p',
  '--module-path',
  '-m',
  '--module',
  '-jar',
  '--',
  '-h',
  '-help',
  '--help',
  '-version',
  '--version',
  '-fullversion',
  '--list-modules',
  '-X',
]);
const RESERVED_PREFIXES = [
  '-class-path=',
  '--class-path=',
  '-module-path=',
  '--module-path=',
  '-module=',
  '--module=',
  '-source=',
  '--source=',
  '-Djava.class.path=',
];
const NEEDS_VALUE = new Set([
  '--add-opens',
  '--add-exports',
  '--add-reads',
  '--add-modules',
  '--limit-modules',
  '--patch-module',
  '--enable-native-access',
]);

export class LauncherError extends Error {
  constructor(message, code, details = {}) {
    super(message);
    this.name = 'LauncherError';
    this.code = code;
    this.details = details ?? {};
  }
}

export class SettingsValidationError extends LauncherError {
  constructor(message, field) {
    super(message, 'INVALID_SETTINGS', { field });
    this.name = 'SettingsValidationError';
  }
}

function lineProblem(line) {
  if (HEAP.test(line)) return TEXT.heap(line);
  if (!line.startsWith('-') || CONTROL.test(line)) return TEXT.oneOption;
  if (RESERVED.has(line) || RESERVED_PREFIXES.some((prefix) => line.startsWith(prefix))) return TEXT.reserved(line);
  if (NEEDS_VALUE.has(line)) return TEXT.needsEquals;
  return null;
}

// Returns the accepted lines; throws at the first failing rule.
export function validateJvmArguments(text) {
  if (typeof text !== 'string' || text.length > MAX_JVM_TEXT) throw new Error(TEXT.tooLarge);
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  if (lines.length > MAX_JVM_LINES) throw new Error(TEXT.tooMany);
  for (const line of lines) {
    const problem = lineProblem(line);
    if (problem !== null) throw new Error(problem);
  }
  return lines;
}

const inRange = (value) => Number.isInteger(value) && value >= MIN_MEMORY_MB && value <= MAX_MEMORY_MB;

export function validateMemory(minMemoryMb, maxMemoryMb) {
  if (!inRange(minMemoryMb)) throw new SettingsValidationError(TEXT.memoryRange, 'minMemoryMb');
  if (!inRange(maxMemoryMb)) throw new SettingsValidationError(TEXT.memoryRange, 'maxMemoryMb');
  if (minMemoryMb > maxMemoryMb) throw new SettingsValidationError(TEXT.memoryOrder, 'minMemoryMb');
}

// The first failing message of both rules, "" when they pass.
export function settingsProblem({ customJvmArguments, minMemoryMb, maxMemoryMb }) {
  try {
    validateJvmArguments(customJvmArguments);
    validateMemory(minMemoryMb, maxMemoryMb);
    return '';
  } catch (error) {
    return String(error?.message ?? error);
  }
}
