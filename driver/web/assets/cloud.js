// The Cloud tab: enrollment with a temporary code, restore of an existing enrollment, and the
// switch that turns the cloud connection on and off while keeping the enrollment.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  var tab = byId('cloud-tab');
  if (!tab) return;

  var state = {
    ready: tab.getAttribute('data-ready') === 'true',
    enrolled: tab.getAttribute('data-enrolled') === 'true',
    active: tab.getAttribute('data-active') === 'true',
    phase: tab.getAttribute('data-enrolled') === 'true' ? 'manage' : 'prepare',
    busy: false,
    fromManage: false
  };
  var savedReady = state.ready;

  var wizard = byId('cloud-wizard');
  var manage = byId('cloud-manage');
  var stepPrepare = byId('cloud-step-prepare');
  var stepEnroll = byId('cloud-step-enroll');
  var mark1 = byId('cloud-step-mark-1');
  var mark2 = byId('cloud-step-mark-2');
  var readiness = byId('cloud-readiness');
  var continueButton = byId('cloud-continue');
  var cancelButton = byId('cloud-cancel');
  var backButton = byId('cloud-back');
  var enrollButton = byId('cloud-enroll');
  var codeInput = byId('cloud-code');
  var restoreToggle = byId('cloud-restore-toggle');
  var restorePanel = byId('cloud-restore-panel');
  var uuidInput = byId('cloud-uuid');
  var restoreButton = byId('cloud-restore');
  var activeSwitch = byId('cloud-active');
  var uuidValue = byId('cloud-uuid-value');
  var reenroll = byId('cloud-reenroll');
  var newEnrollment = byId('cloud-new-enrollment');
  var message = byId('cloud-message');
  var reloadButton = byId('cloud-reload');

  var UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

  function showMessage(text, kind) {
    if (!text) {
      message.hidden = true;
      message.textContent = '';
      return;
    }
    var classes = { success: 'alert-success', error: 'alert-danger', warning: 'alert-warning' };
    message.className = 'alert mt-3 ' + classes[kind];
    message.setAttribute('role', kind === 'success' ? 'status' : 'alert');
    message.textContent = text;
    message.hidden = false;
  }

  function showSuccess(text, warning) {
    if (!warning) return showMessage(text, 'success');
    showMessage(text + ' ' + warning, 'warning');
  }

  function controls() {
    return [continueButton, cancelButton, backButton, enrollButton, codeInput, restoreToggle,
      uuidInput, restoreButton, activeSwitch, newEnrollment];
  }

  function setBusy(busy) {
    state.busy = busy;
    controls().forEach(function (c) { if (c) c.disabled = busy; });
    if (continueButton) continueButton.disabled = busy || !state.ready;
  }

  function render() {
    wizard.hidden = state.phase === 'manage';
    manage.hidden = state.phase !== 'manage';
    stepPrepare.hidden = state.phase !== 'prepare';
    stepEnroll.hidden = state.phase !== 'enroll';
    mark1.classList.toggle('active', state.phase === 'prepare');
    mark1.classList.toggle('complete', state.phase === 'enroll');
    mark2.classList.toggle('active', state.phase === 'enroll');
    cancelButton.hidden = !(state.fromManage && state.enrolled);
    continueButton.disabled = state.busy || !state.ready;
    activeSwitch.checked = state.active;
    reenroll.hidden = state.active;
  }

  function show(phase) {
    state.phase = phase;
    render();
    if (phase === 'prepare') byId('cloud-prepare-title').focus();
    if (phase === 'enroll') codeInput.focus();
  }

  // One call of the endpoint. The reply's JSON, or an error with its text.
  function call(payload) {
    return fetch('/api/config/cloud', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Morvane-Config': '1' },
      body: JSON.stringify(payload)
    }).catch(function () {
      var lost = new Error('Nu am putut confirma rezultatul. Reîncărcați starea înainte de o nouă încercare.');
      lost.unsent = true;
      throw lost;
    }).then(function (response) {
      return response.text().then(function (text) {
        var body = {};
        try { body = text ? JSON.parse(text) : {}; } catch (e) { body = {}; }
        if (body === null || typeof body !== 'object') body = {};
        if (!response.ok) throw new Error(body.error || 'Operația Cloud a eșuat.');
        return body;
      });
    });
  }

  function failed(err) {
    showMessage(err.message, 'error');
    if (err.unsent) reloadButton.hidden = false;
  }

  function finishEnrollment(answer, text) {
    state.enrolled = true;
    state.active = answer.active === true;
    state.fromManage = false;
    uuidValue.textContent = answer.enrollmentUUID || '';
    state.phase = 'manage';
    render();
    showSuccess(text, answer.warning);
  }

  function enroll() {
    if (state.busy) return;
    var code = codeInput.value.trim();
    if (!code) return showMessage('Introduceți codul temporar din aplicația web.', 'error');
    showMessage('Se verifică echipamentul și se face înrolarea...', 'success');
    setBusy(true);
    call({ action: 'enroll', enabled: true, code: code })
      .then(function (answer) {
        codeInput.value = '';
        finishEnrollment(answer, 'Echipamentul a fost înrolat. Reporniți driverul pentru pornirea Cloud.');
      })
      .catch(failed)
      .then(function () { setBusy(false); });
  }

  function restore() {
    if (state.busy) return;
    var uuid = uuidInput.value.trim();
    if (!UUID.test(uuid)) return showMessage('Introduceți un UUID de înrolare valid.', 'error');
    showMessage('Se verifică UUID-ul și cheia locală...', 'success');
    setBusy(true);
    call({ action: 'restore', enabled: true, code: '', uuid: uuid })
      .then(function (answer) {
        uuidInput.value = '';
        finishEnrollment(answer, 'Înrolarea Cloud a fost restaurată. Reporniți driverul pentru pornirea conexiunii.');
      })
      .catch(failed)
      .then(function () { setBusy(false); });
  }

  function toggle() {
    if (state.busy) {
      activeSwitch.checked = state.active;
      return;
    }
    var enabled = activeSwitch.checked;
    if (!enabled && state.active) {
      var sure = window.confirm('Doriți să dezactivați Cloud? Legătura dintre casa de marcat și Cloud se oprește pe acest calculator. Înrolarea rămâne, deci Cloud se poate reactiva din același comutator. Pentru a elibera seria, ștergeți dispozitivul din contul web.');
      if (!sure) {
        activeSwitch.checked = true;
        return;
      }
    }
    showMessage('Se salvează configurația Cloud...', 'success');
    setBusy(true);
    call({ action: 'toggle', enabled: enabled, code: '' })
      .then(function (answer) {
        state.active = answer.active === true;
        if (!enabled && !answer.enrollmentUUID) {
          state.enrolled = false;
          uuidValue.textContent = '';
          state.fromManage = false;
          state.phase = 'prepare';
          render();
          showMessage('Cloud a fost dezactivat, iar UUID-ul local a fost eliminat. Reporniți driverul pentru oprirea conexiunii.', 'success');
          return;
        }
        render();
        showMessage('Configurația Cloud a fost salvată. Reporniți driverul pentru aplicare.', 'success');
      })
      .catch(function (err) {
        activeSwitch.checked = state.active;
        failed(err);
      })
      .then(function () { setBusy(false); });
  }

  // A form change that the saved configuration does not hold yet withdraws readiness.
  function withdrawReadiness() {
    if (!savedReady || wizard.hidden) return;
    state.ready = false;
    readiness.className = 'text-danger';
    readiness.textContent = 'Salvati modificarile configuratiei inainte de a continua.';
    show('prepare');
  }

  continueButton.addEventListener('click', function () { if (state.ready && !state.busy) show('enroll'); });
  backButton.addEventListener('click', function () { if (!state.busy) show('prepare'); });
  cancelButton.addEventListener('click', function () {
    if (state.busy) return;
    state.fromManage = false;
    show('manage');
  });
  enrollButton.addEventListener('click', enroll);
  codeInput.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      enroll();
    }
  });
  restoreToggle.addEventListener('click', function () {
    restorePanel.hidden = !restorePanel.hidden;
    restoreToggle.setAttribute('aria-expanded', String(!restorePanel.hidden));
    if (!restorePanel.hidden) uuidInput.focus();
  });
  restoreButton.addEventListener('click', restore);
  uuidInput.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      restore();
    }
  });
  activeSwitch.addEventListener('change', toggle);
  newEnrollment.addEventListener('click', function () {
    if (state.busy || state.active) return;
    state.fromManage = true;
    show('prepare');
  });
  reloadButton.addEventListener('click', function () {
    // A GET of the same address: the page may be the answer to a posted form.
    window.location.assign(window.location.pathname + window.location.search);
  });
  ['f-tip', 'f-rezident', 'f-embedded'].forEach(function (id) {
    var el = byId(id);
    if (el) el.addEventListener('change', withdrawReadiness);
  });

  render();
})();
