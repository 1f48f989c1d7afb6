// The first-run wizard: its three steps, the connection of the fiscal device with the serial
// port list, the check, the automatic detection and the network search, and the run mode.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  var form = byId('setup-form');
  if (!form) return;
  var data = {};
  try { data = JSON.parse(byId('setup-data').textContent) || {}; } catch (e) { data = {}; }
  var configured = data.configured || {};
  var detected = data.detected || null;

  var hiddenPort = byId('setup-port');
  var serialTransport = byId('transport-serial');
  var tcpTransport = byId('transport-tcp');
  var typeSelect = byId('equipment-type');
  var serialSelect = byId('serial-port');
  var serialGroup = byId('serial-group');
  var serialReload = byId('serial-reload');
  var tcpGroup = byId('tcp-group');
  var tcpInput = byId('tcp-address');
  var speedGroup = byId('speed-group');
  var speedSelect = byId('baud-rate');
  var verifyButton = byId('btn-verify');
  var detectButton = byId('btn-detect');
  var networkButton = byId('btn-network');
  var results = byId('network-results');
  var resultList = byId('network-list');
  var statusBox = byId('device-status');
  var statusIcon = byId('device-status-icon');
  var statusTitle = byId('device-status-title');
  var statusLine = byId('device-status-line');
  var receiptGroup = byId('receipt-directory-group');
  var receiptInput = byId('receipt-directory');
  var backButton = byId('btn-back');
  var nextButton = byId('btn-next');
  var step = 1;

  function isTcp(port) { return /^tcp:\/\//i.test(port || ''); }
  function withoutScheme(port) { return String(port || '').replace(/^tcp:\/\//i, ''); }
  function transport() { return tcpTransport.checked ? 'tcp' : 'serial'; }

  function selectedPort() {
    if (transport() === 'tcp') {
      var address = tcpInput.value.trim();
      if (!address || isTcp(address)) return address;
      return 'tcp://' + address;
    }
    return serialSelect.value || configured.port || '';
  }

  function syncPort() { hiddenPort.value = selectedPort(); }

  function setStatus(kind, icon, title, line) {
    statusBox.className = 'device-status status-' + kind;
    statusIcon.textContent = icon;
    statusTitle.textContent = title;
    statusLine.textContent = line || '';
  }

  function needsCheck() {
    setStatus('warn', '!', 'Conexiunea trebuie verificată', 'Apăsați «Verifică această conexiune» pentru a confirma casa.');
  }

  function applyTransport() {
    var tcp = transport() === 'tcp';
    serialGroup.hidden = tcp;
    speedGroup.hidden = tcp;
    detectButton.hidden = tcp;
    tcpGroup.hidden = !tcp;
    networkButton.hidden = !tcp;
    var daisy = typeSelect.querySelector('option[value="daisy"]');
    if (tcp) {
      typeSelect.value = 'datecs';
      if (daisy) daisy.disabled = true;
    } else {
      if (daisy) daisy.disabled = false;
      results.hidden = true;
    }
    syncPort();
  }

  function option(value, label) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  function ensureSerialOption(port) {
    for (var i = 0; i < serialSelect.options.length; i++) {
      if (serialSelect.options[i].value === port) return;
    }
    var empty = serialSelect.querySelector('option[value=""]');
    if (empty) serialSelect.removeChild(empty);
    serialSelect.appendChild(option(port, port));
  }

  function readJson(response) {
    return response.text().then(function (text) {
      var body = {};
      try { body = text ? JSON.parse(text) : {}; } catch (e) { body = {}; }
      return { ok: response.ok, body: body || {} };
    });
  }

  function call(url, options, fallback) {
    return fetch(url, options).then(readJson).then(function (reply) {
      if (!reply.ok) throw new Error(reply.body.error || fallback);
      return reply.body;
    });
  }

  function deviceError(err) {
    setStatus('error', '!', 'Dispozitivul nu a putut fi verificat', err.message);
  }

  function busy(button, label, run) {
    var text = button.textContent;
    button.disabled = true;
    button.textContent = label;
    return run().then(function () {
      button.disabled = false;
      button.textContent = text;
    });
  }

  function loadPorts() {
    return busy(serialReload, 'Se caută...', function () {
      return call('/api/config/ports', { headers: { 'Accept': 'application/json' }, cache: 'no-store' },
        'Porturile nu au putut fi încărcate.')
        .then(function (body) {
          var ports = body.ports || [];
          serialSelect.innerHTML = '';
          ports.forEach(function (p) { serialSelect.appendChild(option(p, p)); });
          var wanted = (detected && detected.port) || configured.port || '';
          if (wanted && !isTcp(wanted)) {
            ensureSerialOption(wanted);
            serialSelect.value = wanted;
          }
          if (serialSelect.options.length === 0) serialSelect.appendChild(option('', 'Niciun port detectat'));
          syncPort();
        })
        .catch(deviceError);
    });
  }

  function takeDevice(device) {
    detected = device;
    if (device.equipment_type) typeSelect.value = device.equipment_type;
    if (device.baud_rate) speedSelect.value = String(device.baud_rate);
    if (isTcp(device.port)) {
      tcpTransport.checked = true;
      tcpInput.value = withoutScheme(device.port);
    } else {
      serialTransport.checked = true;
      ensureSerialOption(device.port);
      serialSelect.value = device.port;
    }
    applyTransport();
    var line = [device.model, device.serial_number ? 'seria ' + device.serial_number : '', device.port,
      device.baud_rate ? device.baud_rate + ' baud' : ''].filter(function (p) { return p; }).join(' · ');
    setStatus('ok', '✓', 'Dispozitivul este conectat', line);
  }

  function probe(button, label, url) {
    syncPort();
    busy(button, label, function () {
      return call(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
        body: JSON.stringify({
          preferred_port: hiddenPort.value,
          equipment_type: typeSelect.value,
          baud_rate: parseInt(speedSelect.value, 10)
        })
      }, 'Dispozitivul nu a răspuns.')
        .then(function (answer) { takeDevice(answer.device || answer); })
        .catch(deviceError);
    });
  }

  function searchNetwork() {
    results.hidden = true;
    setStatus('warn', '!', 'Se caută casa în rețea', 'Căutarea durează câteva secunde.');
    busy(networkButton, 'Se caută în rețea...', function () {
      return call('/api/config/detect-network', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
        body: '{}'
      }, 'Casa nu a fost găsită în rețea.')
        .then(function (body) {
          var devices = body.devices || [];
          if (devices.length === 1) return takeDevice(devices[0]);
          setStatus('warn', '!', 'Au fost găsite ' + devices.length + ' case', 'Alegeți din listă casa folosită de acest calculator.');
          resultList.innerHTML = '';
          devices.forEach(function (device) {
            var b = document.createElement('button');
            b.type = 'button';
            b.className = 'list-group-item list-group-item-action';
            var strong = document.createElement('strong');
            strong.textContent = withoutScheme(device.port);
            b.appendChild(strong);
            var rest = [device.model, device.serial_number ? 'seria ' + device.serial_number : '']
              .filter(function (p) { return p; }).join(' · ');
            if (rest) b.appendChild(document.createTextNode(' ' + rest));
            b.addEventListener('click', function () {
              takeDevice(device);
              results.hidden = true;
            });
            resultList.appendChild(b);
          });
          results.hidden = devices.length === 0;
        })
        .catch(deviceError);
    });
  }

  function runMode() {
    var checked = form.querySelector('input[name="run_mode"]:checked');
    return checked ? checked.value : '';
  }

  function applyRunMode() { receiptGroup.hidden = runMode() !== 'resident'; }

  function showStep(n) {
    step = n;
    form.querySelectorAll('.setup-step').forEach(function (s) {
      s.hidden = Number(s.getAttribute('data-step')) !== n;
    });
    document.querySelectorAll('.progress-mark').forEach(function (m) {
      var k = Number(m.getAttribute('data-mark'));
      m.classList.toggle('active', k === n);
      m.classList.toggle('done', k < n);
    });
    backButton.hidden = n === 1;
    nextButton.textContent = n === 3 ? 'Finalizează' : 'Următorul';
    syncPort();
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }

  function next() {
    syncPort();
    if (step === 1) return showStep(2);
    if (step === 2) {
      if (hiddenPort.value && typeSelect.value && speedSelect.value) showStep(3);
      return;
    }
    var mode = runMode();
    if (!mode) return;
    if (mode === 'resident' && !receiptInput.value.trim()) {
      receiptInput.focus();
      return;
    }
    form.submit();
  }

  [serialTransport, tcpTransport].forEach(function (r) {
    r.addEventListener('change', function () {
      applyTransport();
      needsCheck();
    });
  });
  [typeSelect, serialSelect, speedSelect].forEach(function (el) {
    el.addEventListener('change', function () {
      syncPort();
      needsCheck();
    });
  });
  tcpInput.addEventListener('input', function () {
    syncPort();
    needsCheck();
  });
  serialReload.addEventListener('click', loadPorts);
  verifyButton.addEventListener('click', function () { probe(verifyButton, 'Se verifică...', '/api/config/verify-device'); });
  detectButton.addEventListener('click', function () { probe(detectButton, 'Se detectează...', '/api/config/detect-device'); });
  networkButton.addEventListener('click', searchNetwork);
  form.querySelectorAll('input[name="run_mode"]').forEach(function (r) {
    r.addEventListener('change', applyRunMode);
  });
  nextButton.addEventListener('click', next);
  backButton.addEventListener('click', function () { if (step > 1) showStep(step - 1); });
  form.addEventListener('submit', syncPort);

  var startPort = (detected && detected.port) || configured.port || '';
  if (isTcp(startPort)) {
    tcpTransport.checked = true;
    tcpInput.value = withoutScheme(startPort);
  }
  typeSelect.value = (detected && detected.equipment_type) || configured.equipment_type || 'datecs';
  speedSelect.value = String((detected && detected.baud_rate) || configured.baud_rate || 115200);
  if (!speedSelect.value) speedSelect.value = '115200';
  applyTransport();
  applyRunMode();
  loadPorts().then(function () {
    if (detected && detected.serial_number) takeDevice(detected);
  });
  showStep(1);
})();
