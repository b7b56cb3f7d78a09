// The test length a person sets: unlimited (the test runs until Stop) or a
// number of seconds after which the page stops the test itself. Pure but for
// the store it is handed.

export const TEST_LENGTHS = Object.freeze([0, 10, 30, 60]);
export const TEST_LENGTH_KEY = 'zandrel.testLength';

// A stored or chosen value as a length: one of TEST_LENGTHS, else 0.
export function parseLength(value) {
  const n = Number(value);
  return TEST_LENGTHS.includes(n) && String(value).trim() !== '' ? n : 0;
}

// Whether a test of `length` seconds (0: unlimited) is due to stop at
// `elapsed` seconds.
export function lengthDue(length, elapsed) {
  return length > 0 && Number.isFinite(elapsed) && elapsed >= length;
}

// The length kept in `storage()` (a Storage, or one that throws), 0 if none.
export function loadLength(storage) {
  try {
    return parseLength(storage().getItem(TEST_LENGTH_KEY));
  } catch (err) {
    return 0;
  }
}

export function saveLength(storage, length) {
  try {
    storage().setItem(TEST_LENGTH_KEY, String(parseLength(length)));
  } catch (err) {
    // Not kept: the page works with the default next time.
  }
}
