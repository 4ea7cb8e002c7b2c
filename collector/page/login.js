"use strict";

// The login form posts its fields; a session cookie comes back, and the
// page asked for (with its filter in the address) is drawn.
async function logIn(event) {
  event.preventDefault();
  const status = document.getElementById("status");
  const fields = new URLSearchParams({
    name: document.getElementById("name").value,
    password: document.getElementById("password").value,
  });
  status.textContent = "Logging in…";
  try {
    const response = await fetch("login", { method: "POST", body: fields, cache: "no-store" });
    if (response.ok) {
      location.reload();
      return;
    }
    const answer = await response.json();
    status.textContent = `Not logged in: ${answer.reason}.`;
  } catch (error) {
    status.textContent = `The collector could not be reached: ${error.message}`;
  }
}

document.getElementById("login").addEventListener("submit", logIn);
// Until now a click on the button sent nothing (the page allows no plain form posts).
document.body.dataset.ready = "yes";
