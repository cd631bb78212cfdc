  // Owns: buying labeling credits and the application through the payment
  // provider; the account's credits as the page shows them (in the window's
  // header once signed in, in this panel and in the account panel).
  // Uses: shared.js, api.js (onAccount), panels.js.
  // Buying labeling credits and the application. The service tells what is open
  // and at which prices (GET /checkout/config); the checkout itself runs in the
  // payment provider's overlay, whose script is loaded only once a configuration
  // is ready. After the payment the order is followed until the account service
  // confirms it, and the credits shown are refreshed.
  //
  // The provider's script comes from the provider, unless the page names a
  // stand-in of the provider's checkout on this computer (the local demo's page
  // does, in <meta name="quiltarium-payment-provider">); an address that is not on
  // this computer is never taken from there.
  (() => {
    const purchaseDialog = $("purchase-panel");
    const KNOWN_PRICING = "collection-2026-10";
    const PROVIDER_SCRIPT = "https://cdn.paddle.com/paddle/v2/paddle.js";
    const CREDITS_CLOSED = "Credit purchases are being connected. Please check back shortly.";
    const APPLICATION_CLOSED = "Application purchases are being connected.";
    const STATUS_TRIES = 90, STATUS_PAUSE = 2000;
    const whole = (n) => Number.isSafeInteger(n) && n >= 0;
    const count = (n) => n.toLocaleString("en-US");
    const money = (cents) => "$" + (cents / 100).toFixed(2);
    // What 1,000 credits cost in an offer of `credits` for `cents`, so that
    // offers of different sizes compare: whole cents, or a fraction of a cent
    // where the offer's price works out so.
    const perThousand = (cents, credits) => "$" + (cents * 10 / credits)
      .toLocaleString("en-US", {minimumFractionDigits: 2, maximumFractionDigits: 4, useGrouping: false});
    const perThousandText = (cents, credits) => `${perThousand(cents, credits)} per 1,000 credits`;

    function providerScript() {
      const seam = document.querySelector('meta[name="quiltarium-payment-provider"]');
      const address = seam && seam.content;
      if (address && /^http:\/\/(127\.0\.0\.1|localhost):\d+\//.test(address)) return address;
      return PROVIDER_SCRIPT;
    }

    function say(text, error = false) {
      const note = $("purchase-message");
      note.textContent = text || "";
      note.className = "message" + (error ? " error" : "");
    }

    // The credits of the account: in the window's header while signed in, here,
    // and in the account panel when it shows them. Every account state the page
    // reads updates them.
    function showCredits(state) {
      const available = state && whole(state.available) ? state.available : null;
      const header = $("credits-balance");
      header.textContent = available === null ? "" : `${plural(available, "credit", "credits")}`;
      header.title = available === null ? "" : "Labeling credits available";
      header.classList.toggle("hidden", available === null);
      $("purchase-balance").textContent = available === null ? "" : `Labeling credits available: ${count(available)}`;
      if (available === null) return;
      for (const line of document.querySelectorAll("#panel-slot p"))
        if (/^Labeling credits available: /.test(line.textContent)) line.textContent = `Labeling credits available: ${count(available)}`;
    }
    onAccount(showCredits);
    async function refreshCredits() {
      try { showCredits(await get("/state")); } catch { /* the balance stays as shown */ }
    }

    // ---- the payment provider's overlay

    let provider = null;        // resolves to the provider's global once loaded
    let initialized = "";       // "environment token" of the initialisation
    let onProviderEvent = null; // the handler of the checkout in progress

    function loadProvider() {
      if (!provider) {
        provider = new Promise((resolve, reject) => {
          const script = document.createElement("script");
          script.src = providerScript();
          script.async = true;
          script.referrerPolicy = "no-referrer";
          script.onload = () => window.Paddle ? resolve(window.Paddle) : reject(new Error("The payment provider could not be loaded."));
          script.onerror = () => reject(new Error("The payment provider could not be reached. Check your connection and try again."));
          document.head.append(script);
        }).catch((error) => { provider = null; throw error; });
      }
      return provider;
    }

    // Loads and initialises the provider for a ready configuration only.
    async function providerFor(config) {
      if (config.ready !== true || typeof config.token !== "string") throw new Error(CREDITS_CLOSED);
      const paddle = await loadProvider();
      const key = `${config.environment} ${config.token}`;
      if (!initialized) {
        // The environment is chosen before the provider is initialised.
        if (config.environment === "sandbox") paddle.Environment.set("sandbox");
        paddle.Initialize({token: config.token, eventCallback: (event) => { if (onProviderEvent) onProviderEvent(event); }});
        initialized = key;
      } else if (initialized !== key) {
        throw new Error("The payment settings changed. Please reload Quiltarium and try again.");
      }
      return paddle;
    }

    // ---- orders

    // Follows an order until the account service confirms it.
    async function follow(order, kind) {
      say("Waiting for the payment to be confirmed…");
      for (let i = 0; i < STATUS_TRIES; i++) {
        let state;
        try {
          state = await api("/checkout/status", {order_id: order.order_id});
        } catch (error) {
          say(error.message, true);
          return;
        }
        if (state && (state.status === "completed" || state.status === "paid")) {
          let text = kind === "application" ? "Thank you: your application order is complete."
            : whole(state.credits) && state.credits > 0 ? `Thank you: ${count(state.credits)} credits were added to your account.`
            : "Thank you: your payment was received.";
          if (kind === "application") {
            try {
              const notice = await api("/application/labeling-notice", {order_id: order.order_id});
              if (notice && typeof notice.notice === "string" && notice.notice) text += " " + notice.notice;
            } catch { /* the order itself is complete */ }
          }
          say(text);
          await refreshCredits();
          return;
        }
        if (state && (state.status === "failed" || state.status === "canceled" || state.status === "cancelled")) {
          say("The payment did not go through. Nothing was charged.", true);
          return;
        }
        await pause(STATUS_PAUSE);
      }
      say("The payment is still being confirmed. Your credits appear in your account as soon as it is.", false);
    }

    // Opens the checkout of an order made by the account service. The provider's
    // overlay lies over the page, so this panel steps aside while it is open (a
    // modal dialog would cover the overlay) and comes back with the outcome.
    async function pay(config, order, kind) {
      if (!order || typeof order.order_id !== "string") throw new Error("The account service answered without an order.");
      const paddle = await providerFor(config);
      const options = {settings: {displayMode: "overlay", variant: "one-page"}};
      if (typeof order.transaction_id === "string") options.transactionId = order.transaction_id;
      if (!options.transactionId) throw new Error("The account service answered without a checkout.");
      const back = () => { if (!purchaseDialog.open) purchaseDialog.showModal(); raiseStatus(); };
      onProviderEvent = (event) => {
        if (!event || typeof event.name !== "string") return;
        if (event.name === "checkout.completed") {
          onProviderEvent = null;
          if (paddle.Checkout && typeof paddle.Checkout.close === "function") paddle.Checkout.close();
          back();
          follow(order, kind);
        } else if (event.name === "checkout.closed") {
          onProviderEvent = null;
          back();
          say("The checkout was closed. Nothing was charged.");
        }
      };
      say("Complete the payment in the checkout window.");
      purchaseDialog.close();
      notify("Complete the payment in the checkout window.");
      paddle.Checkout.open(options);
    }

    async function buy(steps) {
      const buttons = [...$("purchase-offers").querySelectorAll("button")];
      for (const b of buttons) b.disabled = true;
      say("Preparing your checkout…");
      try {
        await steps();
      } catch (error) {
        if (!purchaseDialog.open) purchaseDialog.showModal();
        say(error.message, true);
      } finally {
        for (const b of buttons) b.disabled = false;
      }
    }

    // ---- the panel

    function offers(config) {
      const priced = config.pricingVersion === KNOWN_PRICING &&
        ["applicationCents", "initialCreditStep", "initialStepCents", "refillCredits", "refillCents"].every((k) => whole(config[k]));
      const version = priced ? {pricing_version: KNOWN_PRICING} : {};
      const environment = {checkout_environment: config.environment};
      const quotes = config.applicationReady === true;
      const list = [];

      const credits = el("section", {class: "offer", id: "purchase-credit-offer"}, el("h3", {}, "Labeling credits"));
      if (config.ready !== true) {
        credits.append(el("p", {class: "closed"}, CREDITS_CLOSED));
      } else if (priced && quotes) {
        const buyQuoted = (body) => async () => {
          const quote = await api("/checkout/quote", {...version, ...body});
          if (!quote || typeof quote.quote_id !== "string") throw new Error("The account service answered without a quote.");
          await pay(config, await api("/checkout/start", {...environment, ...version, quote_id: quote.quote_id}), "credits");
        };
        const steps = el("input", {type: "number", min: 1, max: 100, step: 1, value: 1, id: "purchase-steps", "aria-label": "Number of credit steps"});
        const stepPrice = el("span", {class: "price", id: "purchase-step-price"});
        const stepCount = () => Math.min(100, Math.max(1, Math.floor(Number(steps.value)) || 1));
        const update = () => { stepPrice.textContent = `${count(stepCount() * config.initialCreditStep)} credits for ${money(stepCount() * config.initialStepCents)}`; };
        const per = (cents, credits, id) => el("span", {class: "per", id}, `(${perThousandText(cents, credits)})`);
        steps.addEventListener("input", update);
        update();
        const stepButton = el("button", {type: "button", class: "primary", id: "purchase-buy-steps"}, "Buy");
        stepButton.addEventListener("click", () => buy(buyQuoted({choice: "initial", credits_requested: stepCount() * config.initialCreditStep})));
        const refillButton = el("button", {type: "button", id: "purchase-buy-refill"}, "Buy");
        refillButton.addEventListener("click", () => buy(buyQuoted({choice: "refill", credits_requested: config.refillCredits})));
        credits.append(
          el("div", {class: "row"}, el("span", {}, `Steps of ${count(config.initialCreditStep)} credits at ${money(config.initialStepCents)} each:`), steps, stepPrice,
            per(config.initialStepCents, config.initialCreditStep, "purchase-step-per"), stepButton),
          el("div", {class: "row"}, el("span", {}, "Refill: "), el("span", {class: "price", id: "purchase-refill-price"}, `${count(config.refillCredits)} credits for ${money(config.refillCents)}`),
            per(config.refillCents, config.refillCredits, "purchase-refill-per"), refillButton));
      } else {
        const amount = whole(config.credits) ? config.credits : null;
        const packButton = el("button", {type: "button", class: "primary", id: "purchase-buy-pack"}, amount === null ? "Buy credits" : `Buy ${count(amount)} credits`);
        packButton.addEventListener("click", () => buy(async () =>
          pay(config, await api("/checkout/start", {...environment, ...version}), "credits")));
        credits.append(el("div", {class: "row"},
          priced && whole(config.cents) ? el("span", {class: "price", id: "purchase-pack-price"}, money(config.cents)) : el("span", {class: "note"}, "The price is shown at checkout."),
          priced && whole(config.cents) && amount ? el("span", {class: "per", id: "purchase-pack-per"}, `(${perThousandText(config.cents, amount)})`) : null,
          packButton));
      }
      list.push(credits);

      const application = el("section", {class: "offer", id: "purchase-application-offer"}, el("h3", {}, "The Quiltarium application"));
      if (config.applicationReady !== true) {
        application.append(el("p", {class: "closed"}, APPLICATION_CLOSED));
      } else {
        const appButton = el("button", {type: "button", class: "primary", id: "purchase-buy-application"}, "Buy the application");
        appButton.addEventListener("click", () => buy(async () => {
          const quote = await api("/application/quote", {...version, choice: "application"});
          if (!quote || typeof quote.quote_id !== "string") throw new Error("The account service answered without a quote.");
          await pay(config, await api("/application/checkout", {...environment, ...version, quote_id: quote.quote_id, choice: "application"}), "application");
        }));
        application.append(el("div", {class: "row"},
          priced ? el("span", {class: "price", id: "purchase-application-price"}, money(config.applicationCents)) : el("span", {class: "note"}, "The price is shown at checkout."),
          appButton));
      }
      list.push(application);
      return list;
    }

    async function openPurchases() {
      say("");
      $("purchase-balance").textContent = "";
      $("purchase-offers").replaceChildren(el("p", {}, el("span", {class: "spinner"}), "Loading prices…"));
      if (!purchaseDialog.open) purchaseDialog.showModal();
      raiseStatus();
      try {
        showCredits(await get("/state"));
        const config = await get("/checkout/config");
        if (!config || typeof config !== "object") throw new Error("The checkout configuration could not be read.");
        $("purchase-offers").replaceChildren(...offers(config));
      } catch (error) {
        $("purchase-offers").replaceChildren();
        if (signedOut(error)) {
          say("Sign in to buy credits or the application.");
          $("purchase-offers").append(el("button", {type: "button", class: "primary", onclick: () => { purchaseDialog.close(); $("account-button").click(); }}, "Sign in"));
        } else {
          say(error.message, true);
        }
      }
    }

    // The website's pages open in the default browser, through the service; the
    // panel says which page was opened, since the browser may open it behind
    // Quiltarium's window.
    const PAGES = {account: "your account page", buy: "the page for buying credits", redeem: "the page for redeeming a code"};
    async function website(which, body) {
      try {
        await api("/account/open", body);
        say(`Quiltarium opened ${PAGES[which]} of the website in your browser.`);
      } catch (error) {
        say(error.message, true);
      }
    }

    $("purchase-open").addEventListener("click", () => { openPurchases(); });
    $("purchase-close").addEventListener("click", () => purchaseDialog.close());
    $("purchase-account").addEventListener("click", () => website("account", {}));
    $("purchase-website-buy").addEventListener("click", () => website("buy", {buy: true}));
    $("purchase-redeem").addEventListener("click", () => website("redeem", {redeem: true}));
  })();
