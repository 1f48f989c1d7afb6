// The configuration form: footer year, hints, confirmations and the run-mode switches that
// depend on each other.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  var year = byId('footer-year');
  if (year) year.textContent = String(new Date().getFullYear());

  if (window.bootstrap && bootstrap.Tooltip) {
    document.querySelectorAll('[data-bs-toggle="tooltip"]').forEach(function (el) {
      new bootstrap.Tooltip(el);
    });
  }

  var panes = byId('config-panes');
  document.querySelectorAll('[data-bs-toggle="tab"]').forEach(function (tab) {
    tab.addEventListener('shown.bs.tab', function () {
      if (panes) panes.scrollTop = 0;
    });
  });

  function cloudTabOpen() {
    var tab = byId('tab-cloud');
    return tab && tab.classList.contains('active');
  }

  function confirmClick(id, question) {
    var button = byId(id);
    if (!button) return;
    button.addEventListener('click', function (event) {
      var text = typeof question === 'function' ? question() : question;
      if (!window.confirm(text)) event.preventDefault();
    });
  }

  confirmClick('btn-save-exit', function () {
    return cloudTabOpen()
      ? 'Sunteti in sectiunea Cloud. Pentru a continua configurarea sau inrolarea folositi butonul Salveaza, care pastreaza serverul deschis. Salveaza si Inchide va opri serverul de configurare. Doriti sa continuati?'
      : 'Configuratia va fi salvata si serverul de configurare se va opri. Continuati?';
  });
  confirmClick('btn-close-setup', 'Serverul de configurare se va opri, iar modificarile nesalvate vor fi ignorate. Continuati?');
  confirmClick('btn-reset', 'Sunteti sigur ca doriti sa resetati configuratia la valorile implicite? Aceasta actiune este ireversibila.');

  var rezident = byId('f-rezident');
  var embedded = byId('f-embedded');
  var httpActive = byId('f-http-active');
  var cors = byId('f-cors');
  var xmlDay = byId('f-xml-day');
  var xmlEmail = byId('f-xml-email');
  var httpDependent = ['f-http-listing', 'f-http-port', 'f-http-user', 'f-http-password',
    'f-http-password-clear'].map(byId).filter(Boolean);

  function applyStates() {
    if (cors && embedded) cors.disabled = !embedded.checked;
    if (httpActive) httpDependent.forEach(function (el) { el.disabled = !httpActive.checked; });
    if (xmlDay && xmlEmail) {
      var day = xmlDay.value.trim();
      xmlEmail.disabled = !(/^[+-]?\d+$/.test(day) && parseInt(day, 10) > 0);
    }
  }

  if (embedded) {
    embedded.addEventListener('change', function () {
      if (embedded.checked) {
        if (rezident) rezident.checked = false;
        if (httpActive) httpActive.checked = false;
      }
      applyStates();
    });
  }
  if (httpActive) {
    httpActive.addEventListener('change', function () {
      if (httpActive.checked && embedded) embedded.checked = false;
      applyStates();
    });
  }
  if (rezident) {
    rezident.addEventListener('change', function () {
      if (rezident.checked && embedded) embedded.checked = false;
      applyStates();
    });
  }
  if (xmlDay) {
    xmlDay.addEventListener('input', applyStates);
    xmlDay.addEventListener('change', applyStates);
  }
  applyStates();
})();
