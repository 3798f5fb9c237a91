// A stand-in for the cloud account service on loopback: the authentication
// endpoints the dashboard's client library and the host's token check use,
// and the host registry's upsert. Answers follow the real service's shapes;
// accounts live in memory and sign-ups are confirmed at once.

import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET,POST,PUT,DELETE,OPTIONS',
  'access-control-allow-headers': 'authorization,apikey,content-type,x-client-info,x-supabase-api-version,prefer',
  'access-control-expose-headers': 'x-supabase-api-version'
};

function user(account) {
  const now = new Date().toISOString();
  return {
    id: account.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: account.email,
    email_confirmed_at: now,
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: { username: account.username },
    identities: [],
    created_at: now,
    updated_at: now
  };
}

export async function startFakeAuth({ anonKey = 'anon-key-for-tests' } = {}) {
  const accounts = new Map(); // email -> { id, email, password, username }
  const tokens = new Map(); // access token -> email
  const requests = [];

  const session = (account) => {
    const token = `token-${randomUUID()}`;
    tokens.set(token, account.email);
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: 3600,
      expires_at: Math.floor(Date.now() / 1000) + 3600,
      refresh_token: `refresh-${randomUUID()}`,
      user: user(account)
    };
  };

  const send = (res, status, body) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, { ...CORS, 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };

  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });
      if (req.method === 'OPTIONS') return send(res, 204);
      if (req.headers.apikey !== anonKey) return send(res, 401, { message: 'Invalid API key' });
      const json = body ? JSON.parse(body) : {};
      const bearer = (req.headers.authorization ?? '').replace(/^Bearer /, '');

      if (req.method === 'POST' && url.pathname === '/auth/v1/token' && url.searchParams.get('grant_type') === 'password') {
        const account = accounts.get(json.email);
        if (!account || account.password !== json.password) {
          return send(res, 400, { code: 400, error_code: 'invalid_credentials', msg: 'Invalid login credentials' });
        }
        return send(res, 200, session(account));
      }
      if (req.method === 'POST' && url.pathname === '/auth/v1/signup') {
        if (accounts.has(json.email)) {
          return send(res, 422, { code: 422, error_code: 'user_already_exists', msg: 'User already registered' });
        }
        const account = { id: randomUUID(), email: json.email, password: json.password, username: json.data?.username };
        accounts.set(account.email, account);
        return send(res, 200, session(account));
      }
      if (req.method === 'GET' && url.pathname === '/auth/v1/user') {
        const email = tokens.get(bearer);
        if (!email) return send(res, 403, { code: 403, error_code: 'bad_jwt', msg: 'invalid JWT' });
        return send(res, 200, user(accounts.get(email)));
      }
      if (req.method === 'POST' && url.pathname === '/auth/v1/logout') {
        tokens.delete(bearer);
        return send(res, 204);
      }
      if (req.method === 'POST' && url.pathname === '/rest/v1/hosts') {
        return tokens.has(bearer) ? send(res, 201) : send(res, 401, { code: 'PGRST301', message: 'JWT expired' });
      }
      send(res, 404, { message: 'not here' });
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    anonKey,
    requests: () => requests.slice(),
    addAccount: (email, password, username) => accounts.set(email, { id: randomUUID(), email, password, username }),
    close: () => new Promise((done) => server.close(done))
  };
}
