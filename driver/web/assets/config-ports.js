// The port control of the configuration page: the serial port list, the manual input, and the
// detection of the fiscal device on the serial ports and in the local network.
(function () {
  'use strict';

  var MANUAL = '__manual__';
  var select = document.getElementById('f-port');
  var manual = document.getElementById('f-port-manual');
  var manualGroup = document.getElementById('f-port-manual-group');
  var refreshButton = document.getElementById('btn-ports-refresh');
  var detectButton = document.getElementById('btn-detect-serial');
  var networkButton = document.getElementById('btn-detect-network');
  var status = document.getElementById('port-status');
  var deviceList = document.getElementById('network-devices');
  if (!select || !manual || !manualGroup || !refreshButton || !detectButton) return;

  var remembered = select.getAttribute('data-configured-port') || '';

  function isManualPort(port) {
    return /^tcp:\/\//i.test(port || '');
  }

  function selectedPort() {
    return select.value === MANUAL ? manual.value.trim() : select.value;
  }

  function showManual(visible) {
    manualGroup.classList.toggle('d-none', !visible);
  }

  function showStatus(text, kind) {
    if (!status) return;
    status.textContent = text || '';
    status.className = 'small mt-2 text-' + (kind === 'muted' ? 'body-secondary' : kind);
    status.classList.toggle('d-none', !text);
  }

  function option(value, label) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  function manualOption() {
    return option(MANUAL, 'Introducere manuala');
  }

  function hasOption(value) {
    for (var i = 0; i < select.options.length; i++) {
      if (select.options[i].value === value) return true;
    }
    return false;
  }

  function updatePort() {
    showManual(select.value === MANUAL);
    remembered = selectedPort();
  }

  function readJson(response) {
    return response.text().then(function (text) {
      var body = {};
      try { body = text ? JSON.parse(text) : {}; } catch (e) { body = {}; }
      return { ok: response.ok, body: body || {} };
    });
  }

  function request(url, options, fallback) {
    return fetch(url, options).then(readJson).then(function (reply) {
      if (!reply.ok) throw new Error(reply.body.error || fallback);
      return reply.body;
    });
  }

  function postJson(url, payload, fallback) {
    return request(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(payload)
    }, fallback);
  }

  function loadPorts(withMessages) {
    refreshButton.disabled = true;
    if (withMessages) showStatus('Se cauta porturile seriale disponibile...', 'muted');
    return request('/api/config/ports', { headers: { 'Accept': 'application/json' }, cache: 'no-store' },
      'Porturile seriale nu au putut fi incarcate.')
      .then(function (body) {
        var ports = body.ports || [];
        select.innerHTML = '';
        ports.forEach(function (port) { select.appendChild(option(port, port)); });
        if (remembered && !isManualPort(remembered) && ports.indexOf(remembered) < 0) {
          select.appendChild(option(remembered, remembered + ' (configurat, indisponibil)'));
        }
        select.appendChild(manualOption());
        if (!remembered || isManualPort(remembered)) {
          select.value = MANUAL;
          manual.value = remembered;
        } else {
          select.value = remembered;
        }
        showManual(select.value === MANUAL);
        if (withMessages) {
          if (ports.length === 0) {
            showStatus('Nu a fost gasit niciun port serial. Puteti introduce portul manual.', 'warning');
          } else {
            showStatus('Au fost gasite ' + ports.length + ' porturi seriale.', 'success');
          }
        }
      })
      .catch(function (err) {
        if (withMessages) showStatus(err.message, 'danger');
      })
      .then(function () { refreshButton.disabled = false; });
  }

  function setSelectValue(name, value) {
    var field = document.querySelector('[name="' + name + '"]');
    if (field && value !== undefined && value !== null) field.value = String(value);
  }

  function joined(parts, separator) {
    return parts.filter(function (p) { return p; }).join(separator);
  }

  function detectSerial() {
    detectButton.disabled = true;
    if (networkButton) networkButton.disabled = true;
    showStatus('Se verifica porturile. Operatia poate dura cateva secunde...', 'muted');
    var type = document.querySelector('[name="Echipament.TipEchipament"]');
    var speed = document.querySelector('[name="Echipament.BaudRate"]');
    postJson('/api/config/detect-device', {
      preferred_port: selectedPort(),
      equipment_type: type ? type.value : 'datecs',
      baud_rate: speed ? parseInt(speed.value, 10) : 115200
    }, 'Echipamentul fiscal nu a putut fi detectat.')
      .then(function (device) {
        if (!hasOption(device.port)) select.insertBefore(option(device.port, device.port), select.lastElementChild);
        select.value = device.port;
        remembered = device.port;
        showManual(false);
        setSelectValue('Echipament.TipEchipament', device.equipment_type);
        setSelectValue('Echipament.BaudRate', device.baud_rate);
        showStatus('Echipament detectat pe ' + device.port + ' la ' + device.baud_rate + ' baud. ' +
          joined([String(device.equipment_type || '').toUpperCase(), device.model, device.serial_number], ', '),
          'success');
      })
      .catch(function (err) { showStatus(err.message, 'danger'); })
      .then(function () {
        detectButton.disabled = false;
        if (networkButton) networkButton.disabled = false;
      });
  }

  function takeNetworkDevice(device) {
    select.value = MANUAL;
    manual.value = device.port;
    remembered = device.port;
    showManual(true);
    setSelectValue('Echipament.TipEchipament', 'datecs');
    if (deviceList) {
      deviceList.innerHTML = '';
      deviceList.classList.add('d-none');
    }
    showStatus('Casa Datecs gasita la ' + device.port + '. ' +
      joined([device.model, device.serial_number], ', ') + '. Salvati configuratia.', 'success');
  }

  function searchNetwork() {
    networkButton.disabled = true;
    detectButton.disabled = true;
    if (deviceList) deviceList.classList.add('d-none');
    showStatus('Se cauta casa in reteaua locala. Operatia poate dura cateva secunde...', 'muted');
    request('/api/config/detect-network', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: '{}'
    }, 'Casa nu a fost gasita in retea.')
      .then(function (body) {
        var devices = body.devices || [];
        if (devices.length === 1) return takeNetworkDevice(devices[0]);
        showStatus('Au fost gasite ' + devices.length + ' case. Alegeti casa folosita de acest calculator:', 'warning');
        if (!deviceList) return;
        deviceList.innerHTML = '';
        devices.forEach(function (device) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'list-group-item list-group-item-action';
          b.textContent = device.port + ' - ' + joined([device.model, device.serial_number], ', ');
          b.addEventListener('click', function () { takeNetworkDevice(device); });
          deviceList.appendChild(b);
        });
        deviceList.classList.toggle('d-none', devices.length === 0);
      })
      .catch(function (err) { showStatus(err.message, 'danger'); })
      .then(function () {
        networkButton.disabled = false;
        detectButton.disabled = false;
      });
  }

  select.addEventListener('change', updatePort);
  manual.addEventListener('input', updatePort);
  refreshButton.addEventListener('click', function () { loadPorts(true); });
  detectButton.addEventListener('click', detectSerial);
  if (networkButton) networkButton.addEventListener('click', searchNetwork);

  if (isManualPort(remembered)) {
    select.value = MANUAL;
    manual.value = remembered;
    showManual(true);
  }
  showStatus('', 'muted');
  loadPorts(false);
})();
