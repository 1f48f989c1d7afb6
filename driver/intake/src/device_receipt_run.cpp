/*
 * Adapts a receipt run on the device to the intake's own result type: the executor made here
 * builds a new receipt object for each text, runs it and copies its outcome field by field.
 */
#include "morvane/intake/device_receipt_run.h"

namespace morvane::intake {

ReceiptRunResult FromReceiptRun(const receipt::InformatiiBonFinalizat &result) {
    ReceiptRunResult out;
    out.ListaComenzi.reserve(result.ListaComenzi.size());
    for (const auto &line : result.ListaComenzi)
        out.ListaComenzi.push_back(line.GetRaspunsComanda());
    out.BonVanzare = result.BonVanzare;
    out.BonExecutatCuSucces = result.BonExecutatCuSucces;
    if (result.InformatiiNumarBon)
        out.InformatiiNumarBon = ReceiptNumbers{result.InformatiiNumarBon->NumarBonCurent,
                                                result.InformatiiNumarBon->NumarRaportZ,
                                                result.InformatiiNumarBon->NumarTotaleBonuriZ};
    out.Observatii = result.Observatii;
    out.RezultatNecunoscut = result.RezultatNecunoscut;
    return out;
}

ReceiptExecutor DeviceReceiptRun(device::ReadWriteCloserConn &client,
                                 device::DeviceInformation &device, const Config &config) {
    // The executor holds references, not copies, so the link, the device information and the
    // configuration must outlive it.
    return [&client, &device, &config](const std::string &text, const Logger &logger,
                                       receipt::ReceiptOutcomeRecorder *recorder) {
        auto run = receipt::NewReceipt(client, device, config, text, logger);
        run.setOutcomeRecorder(recorder);
        ReceiptRunResult out = FromReceiptRun(run.ValidateAndExecuteReceiptFromClient());
        // Only a receipt that did not succeed counts as interrupted: one that printed stays a
        // success even when the link was closed for good afterwards.
        out.interruptedByStop = !out.BonExecutatCuSucces && client.ClosedForGood();
        return out;
    };
}

} // namespace morvane::intake
