  // Owns: The one way to the service: api (POST), get, serviceReachable, and the
  // failures they reject with, each with its kind (failureKind, failureText).
  // Uses: fetch only.
  async function answer(response) {
    let value;
    try { value = await response.json(); } catch { value = undefined; }
    if (response.ok && value !== undefined) return value;
    const text = value && typeof value.error === "string" && value.error;
    throw new Error(text || `The Quiltarium service answered with status ${response.status}.`);
  }
  const UNREACHABLE = "The Quiltarium service did not answer. Please try again.";
  const unreachable = () => Object.assign(new Error(UNREACHABLE), {unanswered: true});

  async function api(route, body) {
    let response;
    try {
      response = await fetch(route, {
        method: "POST", cache: "no-store", credentials: "omit",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify(body === undefined ? {} : body),
      });
    } catch { throw unreachable(); }
    return answer(response);
  }

  async function get(route) {
    let response;
    try { response = await fetch(route, {cache: "no-store", credentials: "omit"}); } catch { throw unreachable(); }
    return answer(response);
  }

  async function serviceReachable() {
    try { return (await fetch("/health", {cache: "no-store", credentials: "omit"})).ok; } catch { return false; }
  }
