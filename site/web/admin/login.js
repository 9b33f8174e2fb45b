/* The login page: hooks #name, #password, #login, #login-error. */
(function () {
  "use strict";

  document.addEventListener("DOMContentLoaded", function () {
    var form = document.getElementById("login-form");
    var error = document.getElementById("login-error");
    var button = document.getElementById("login");
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      error.textContent = "";
      button.disabled = true;
      var password = document.getElementById("password");
      fetch("/admin/api/login", {
        method: "POST",
        credentials: "same-origin",
        headers: {"Content-Type": "application/json", "Accept": "application/json"},
        body: JSON.stringify({name: document.getElementById("name").value, password: password.value})
      }).then(function (response) {
        return response.json().then(function (data) {
          if (!response.ok) throw new Error(data.error || ("HTTP " + response.status));
          location.replace("/admin/");
        });
      }).catch(function (e) {
        password.value = "";
        error.textContent = e.message;
        button.disabled = false;
      });
    });
  });
})();
