  // Owns: sign-in and the account panel: signInPanel, accountView, Google sign-in
  // (the step the service's page adaptation replaces), refreshAccount.
  // Uses: shared.js, api.js, panels.js.
  let googleOffered = get("/auth/config").then((c) => c && c.googleEnabled === true, () => false);
  let lastEmail = "";

  // The local demo sends no e-mail: its page names the outbox of the demo's
  // website, where the password-reset link can be followed instead (in <meta
  // name="quiltarium-demo-outbox">). Only an address on this computer is taken
  // from there; the page as installed names none.
  function demoOutbox() {
    const seam = document.querySelector('meta[name="quiltarium-demo-outbox"]');
    const address = seam && seam.content;
    return address && /^https?:\/\/(127\.0\.0\.1|localhost):\d+\//.test(address) ? address : null;
  }

  function showSignedIn(state) {
    const button = $("account-button");
    button.classList.toggle("signed-in", !!state);
    button.querySelector(".label").textContent =
      state ? (typeof state.email === "string" && state.email ? state.email : "Your account") : "Sign in";
  }

  async function refreshAccount() {
    try { showSignedIn(await get("/state")); } catch { showSignedIn(null); }
  }

  // The sign-in panel. `message` is shown above the form: a refusal or failure,
  // or with {info: true} a plain notice.
  function signInPanel(message, {info = false} = {}) {
    showSignedIn(null);
    const body = panel("Sign in to Pomeridge");
    const note = el("div", {class: "message" + (info ? "" : " error"), role: "alert"}, message || "");
    const email = el("input", {type: "email", name: "email", autocomplete: "username", required: true, value: lastEmail});
    const password = el("input", {type: "password", name: "password", autocomplete: "current-password", required: true});
    const submit = el("button", {type: "submit", class: "primary"}, "Sign in");
    const forgot = el("button", {type: "button", class: "link"}, "Forgot password?");
    const say = (text, isError) => { note.textContent = text; note.className = "message" + (isError ? " error" : ""); };
    const busy = (on) => { for (const c of [email, password, submit, forgot]) c.disabled = on; };

    const form = el("form", {novalidate: true, onsubmit: async (event) => {
      event.preventDefault();
      lastEmail = email.value;
      if (!email.value.trim() || !password.value) { say("Enter your email address and password.", true); return; }
      busy(true);
      say("");
      try {
        await api("/auth/signin", {email: email.value, password: password.value});
        if (closed(body)) return;
        await showAccount();
      } catch (error) {
        if (closed(body)) return;
        busy(false);
        say(error.message, true);
        password.select();
      }
    }},
      el("label", {class: "field"}, el("span", {}, "Email address"), email),
      el("label", {class: "field"}, el("span", {}, "Password"), password),
      el("div", {class: "actions"}, submit, el("div", {class: "spacer"}), forgot));

    forgot.addEventListener("click", async () => {
      lastEmail = email.value;
      if (!email.value.includes("@")) { say("Enter your email address.", true); email.focus(); return; }
      busy(true);
      try {
        await api("/auth/recover", {email: email.value});
        if (!closed(body)) {
          say(`If ${email.value.trim()} belongs to an account, a password-reset link is on its way.`, false);
          const outbox = demoOutbox();
          if (outbox) {
            note.append(" This demo sends no e-mail: the link is in the ",
              el("a", {href: outbox, target: "_blank", rel: "noreferrer", class: "demo-outbox"}, "demo outbox"),
              ` (${outbox}).`);
          }
        }
      } catch (error) {
        if (!closed(body)) say(error.message, true);
      }
      if (!closed(body)) busy(false);
    });

    const google = el("div", {class: "hidden"},
      el("div", {class: "divider"}, "or"),
      el("button", {type: "button", class: "wide", id: "google-signin", onclick: () => { signInWithGoogle(); }}, "Continue with Google"));
    googleOffered.then((offered) => google.classList.toggle("hidden", !offered));

    body.append(note, form, google);
    (lastEmail ? password : email).focus();
    return body;
  }

  // The account panel, from the account state of GET /state.
  function accountView(state) {
    showSignedIn(state);
    const body = panel("Your account");
    const note = el("div", {class: "message error", role: "alert"});
    const signOut = el("button", {type: "button"}, "Sign out");
    signOut.addEventListener("click", async () => {
      signOut.disabled = true;
      note.textContent = "";
      try {
        await api("/logout", {});
        signInPanel("You are signed out.", {info: true});
      } catch (error) {
        if (closed(body)) return;
        signOut.disabled = false;
        note.textContent = error.message;
      }
    });
    const email = typeof state.email === "string" && state.email ? state.email : "Signed in (no email address on record)";
    body.append(...[
      el("p", {class: "note"}, "Signed in as"),
      el("p", {class: "account-email"}, email),
      typeof state.available === "number" ? el("p", {}, `Labeling credits available: ${NUMBER.format(state.available)}`) : null,
      state.session_only === true
        ? el("p", {class: "message"}, "This sign-in is kept for this session only: it could not be stored securely on this computer, so you will be asked to sign in again after Quiltarium restarts.")
        : null,
      note,
      el("div", {class: "actions"}, signOut, el("div", {class: "spacer"}),
        el("button", {type: "button", class: "primary", onclick: () => dialog.close()}, "Done")),
    ].filter(Boolean));
    return body;
  }

  // Shows the account from GET /state, or the sign-in panel when signed out.
  async function showAccount() {
    const body = panel("Your account");
    body.append(el("p", {}, el("span", {class: "spinner"}), "Loading your account…"));
    try {
      const state = await get("/state");
      if (closed(body)) return;
      accountView(state);
    } catch (error) {
      if (closed(body)) return;
      signInPanel(signedOut(error) ? "" : error.message);
    }
  }

  // Google sign-in: the authorize address comes from the service, and the service
  // receives the result itself, so the page only waits for /state to show the account.
  // The desktop host opens the address in the user's browser through its window
  // object. In an ordinary browser the page stands in for that object while one
  // sign-in starts: a tab is opened at once, inside the user's click (so that
  // pop-up blockers allow it), and the address is loaded into it.
  function signInWithGoogle() {
    if (window.PomeridgeDesktop) return googleStep();
    const tab = window.open("", "_blank");
    if (tab) tab.opener = null;
    let loaded = false;
    const opener = {
      openGoogle(url) {
        if (!tab || tab.closed) throw new Error("The sign-in window was blocked. Allow pop-ups for Quiltarium and try again.");
        tab.location.href = url;
        loaded = true;
      },
      onLibraryAction() {},
    };
    Object.defineProperty(window, "PomeridgeDesktop", {value: opener, configurable: true, writable: false});
    const standDown = () => { if (window.PomeridgeDesktop === opener) delete window.PomeridgeDesktop; };
    // The stand-in is needed only until the address is opened.
    return googleStep(standDown).finally(() => {
      standDown();
      if (!loaded && tab && !tab.closed) tab.close();
    });
  }

  async function googleStep(opened = () => {}) {
  // Open synchronously in the user's click whatever tab the sign-in needs (signInWithGoogle does); from here on the window object opens the address.
  const body = panel("Signing in with Google"), view = accountView;
  body.append(el("p", {}, el("span", {class: "spinner"}), "Opening Google sign-in…"));
  try {
    const {url} = await api("/login", {provider: "google"});
    await window.PomeridgeDesktop.openGoogle(url);
  } catch (error) {
    signInPanel(error && error.message || "Google sign-in could not start. Please try again.");
    return;
  }
  if(!body.isConnected||!dialog.open)return;
  opened();
  await awaitGoogle(body, view);
  }

  // The page asks for the account when it comes back into view (the user returns
  // from the browser tab) and otherwise every few seconds: each look while the
  // sign-in is still open is a refused /state, so the page does not look more
  // often than it has to.
  async function awaitGoogle(body, view) {
    body.replaceChildren(
      el("p", {}, el("span", {class: "spinner"}), "Finish signing in with Google in your browser."),
      el("p", {class: "note"}, "This window follows along by itself and shows your account once you are signed in."),
      el("div", {class: "actions"}, el("div", {class: "spacer"}), el("button", {type: "button", onclick: () => dialog.close()}, "Cancel")));
    let wake = null;
    const look = () => { if (wake && document.visibilityState === "visible") wake(); };
    window.addEventListener("focus", look);
    document.addEventListener("visibilitychange", look);
    try {
      for (let round = 0; ; round++) {
        await new Promise((resolve) => { wake = resolve; setTimeout(resolve, Math.min(1000 + round * 1000, 4000)); });
        wake = null;
        if (closed(body)) return;
        let state;
        try {
          state = await get("/state");
        } catch (error) {
          if (signedOut(error)) continue;
          if (!closed(body)) signInPanel(error.message);
          return;
        }
        if (!closed(body)) view(state);
        return;
      }
    } finally {
      window.removeEventListener("focus", look);
      document.removeEventListener("visibilitychange", look);
    }
  }

  $("account-button").addEventListener("click", () => { showAccount(); });
  window.addEventListener("focus", () => { if (!dialog.open) refreshAccount(); });
