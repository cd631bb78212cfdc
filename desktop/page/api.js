  // Owns: the one way to the service and the failures it rejects with.
  //   api(route, body)          POSTs JSON to the loopback API; resolves to the
  //                             answer, rejects with a failure whose message is
  //                             the service's {"error"} text, or UNREACHABLE when
  //                             the service did not answer. Every panel talks to
  //                             the service through it and `get`.
  //   get(route)                the same for a GET route
  //   serviceReachable()        resolves to whether GET /health answers
  //   FAILURE                   the kinds of failure: `kind` of what api and get
  //                             reject with, set here from the service's answer
  //                             (or its absence), never found from the message
  //   signedOut(error)          whether the service refused for want of a sign-in
  //   onAccount(listener)       calls listener(state) after every account state
  //                             that GET /state answers, and listener(null) once
  //                             the service says nobody is signed in (a /state
  //                             refused so, a sign-out)
  // Uses: fetch only.
  const FAILURE = Object.freeze({
    signedOut: "signed out",    // refused: nobody is signed in
    refused: "refused",         // any other refusal, or an answer that is not one
    unreachable: "unreachable", // no answer at all
  });
  // The service's refusal of a route that needs an account while nobody is
  // signed in (answered 400 like every refusal; its text is what tells it apart).
  const SIGNED_OUT = "Sign in to continue";
  const failure = (message, kind) => Object.assign(new Error(message), {kind});
  const signedOut = (error) => !!error && error.kind === FAILURE.signedOut;

  async function answer(response) {
    let value;
    try { value = await response.json(); } catch { value = undefined; }
    if (response.ok && value !== undefined) return value;
    const text = value && typeof value.error === "string" && value.error;
    throw failure(text || `The Quiltarium service answered with status ${response.status}.`,
                  text === SIGNED_OUT ? FAILURE.signedOut : FAILURE.refused);
  }
  const UNREACHABLE = "The Quiltarium service did not answer. Please try again.";
  const unreachable = () => failure(UNREACHABLE, FAILURE.unreachable);

  async function api(route, body) {
    let response;
    try {
      response = await fetch(route, {
        method: "POST", cache: "no-store", credentials: "omit",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify(body === undefined ? {} : body),
      });
    } catch { throw unreachable(); }
    const value = await answer(response);
    if (route === "/logout") told(null);
    return value;
  }

  async function get(route) {
    let response;
    try { response = await fetch(route, {cache: "no-store", credentials: "omit"}); } catch { throw unreachable(); }
    if (route !== "/state") return answer(response);
    try {
      const state = await answer(response);
      told(state);
      return state;
    } catch (error) {
      if (signedOut(error)) told(null);
      throw error;
    }
  }

  const accountListeners = [];
  const onAccount = (listener) => { accountListeners.push(listener); };
  function told(state) {
    for (const listener of accountListeners) {
      try { listener(state); } catch { /* one listener's fault is no caller's failure */ }
    }
  }

  async function serviceReachable() {
    try { return (await fetch("/health", {cache: "no-store", credentials: "omit"})).ok; } catch { return false; }
  }
