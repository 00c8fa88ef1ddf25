// OpenID Connect provider for the sign-in tests: `node provider.js <port>` serves
// http://127.0.0.1:<port> with one public native client ("tavrin-test"), PKCE (S256) required,
// refresh tokens, and the library's development login and consent pages (any user name and
// password sign in as that user name). For tests on 127.0.0.1 only.
import Provider, { interactionPolicy } from 'oidc-provider';

const port = Number.parseInt(process.argv[2] ?? '', 10);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node provider.js <port>');
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;

// "select_account" is accepted as a prompt value; with one signed-in account there is nothing to
// choose, so it never asks anything by itself (without a session the login page shows as usual).
const policy = interactionPolicy.base();
const selectAccount = new interactionPolicy.Prompt({ name: 'select_account', requestable: true });
selectAccount.checks.length = 0;
policy.add(selectAccount, 0);
// Like a web client, a native client that was granted consent signs in silently while its session lasts.
policy.get('consent').checks.remove('native_client_prompt');

const configuration = {
  clients: [{
    client_id: 'tavrin-test',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    // Native clients on loopback may use any port (RFC 8252, 7.3).
    redirect_uris: ['http://127.0.0.1/callback/'],
  }],
  pkce: { required: () => true },
  features: { devInteractions: { enabled: true } },
  interactions: { policy },
  cookies: { keys: ['tavrin-test-cookie-key'] },
  claims: {
    openid: ['sub'],
    profile: ['preferred_username', 'name'],
    email: ['email', 'email_verified'],
  },
  // Put the profile claims into the ID token, where the client reads the login name.
  conformIdTokenClaims: false,
  // A refresh token for every code exchange of a client allowed to refresh, whatever the prompt.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return { sub: id, preferred_username: id, name: id, email: `${id}@example.test`, email_verified: true };
      },
    };
  },
};

const provider = new Provider(issuer, configuration);
const server = provider.listen(port, '127.0.0.1', () => {
  console.log(`listening ${issuer}`);
});
const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
