// Reply helpers shared by the route areas.
export const ok = (body, status = 200) => ({ status, body });

export const fail = (status, error, extra = {}) => ({ status, body: { error, ...extra } });

export const AUTH_REQUIRED = () => fail(401, 'Сессия истекла — войдите заново', { code: 'AUTH_REQUIRED' });

// Account routes of a world with project accounts need someone signed in.
export const needsUser = (world) => world.session.remote && !world.session.user;
