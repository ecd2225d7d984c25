// Errors that must send the user to the sign-in screen.

const AUTHENTICATION_CODES = new Set(['AUTH_REQUIRED', 'ACCOUNT_DISABLED']);

export function isAuthenticationError(error) {
  return error !== null && typeof error === 'object' && AUTHENTICATION_CODES.has(error.code);
}
