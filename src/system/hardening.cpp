// The two PowerShell scripts, byte for byte, and their runner.
#include "system/hardening.h"

#include <variant>
#include <vector>

#include "base/json_text.h"
#include "platform/elevation.h"
#include "platform/program_runner.h"

namespace brenix {

// The scripts are handed to PowerShell exactly as written here, indentation,
// empty lines and the final four spaces included.
const std::string_view HARDENING_SCRIPT = R"ps(
    # Controlled Folder Access
    Set-MpPreference -EnableControlledFolderAccess Enabled -ErrorAction SilentlyContinue

    # Carpetas protegidas
    $folders = @("$env:USERPROFILE\Documents","$env:USERPROFILE\Desktop","$env:USERPROFILE\Downloads","$env:USERPROFILE\Pictures")
    foreach ($f in $folders) { Add-MpPreference -ControlledFolderAccessProtectedFolders $f -ErrorAction SilentlyContinue }

    # Windows Defender nivel alto
    Set-MpPreference -CloudBlockLevel High -ErrorAction SilentlyContinue
    Set-MpPreference -PUAProtection Enabled -ErrorAction SilentlyContinue
    Set-MpPreference -MAPSReporting Advanced -ErrorAction SilentlyContinue

    # Deshabilitar macros Office
    foreach ($ver in @("16.0","15.0")) {
        foreach ($app in @("Excel","Word","PowerPoint")) {
            $p = "HKLM:\SOFTWARE\Policies\Microsoft\Office\$ver\$app\Security"
            New-Item -Path $p -Force -ErrorAction SilentlyContinue | Out-Null
            Set-ItemProperty -Path $p -Name "VBAWarnings" -Value 4 -Type DWord -Force -ErrorAction SilentlyContinue
        }
    }

    Write-Output "HARDENING_OK"
    )ps";

const std::string_view REVERT_SCRIPT = R"ps(
    # Desactivar Controlled Folder Access
    Set-MpPreference -EnableControlledFolderAccess Disabled -ErrorAction SilentlyContinue

    # Restaurar nivel de Defender a normal
    Set-MpPreference -CloudBlockLevel Default -ErrorAction SilentlyContinue
    Set-MpPreference -PUAProtection Disabled -ErrorAction SilentlyContinue
    Set-MpPreference -MAPSReporting Disabled -ErrorAction SilentlyContinue

    # Restaurar macros Office (nivel 2 = avisar antes de ejecutar — comportamiento normal)
    foreach ($ver in @("16.0","15.0")) {
        foreach ($app in @("Excel","Word","PowerPoint")) {
            $p = "HKLM:\SOFTWARE\Policies\Microsoft\Office\$ver\$app\Security"
            if (Test-Path $p) {
                Set-ItemProperty -Path $p -Name "VBAWarnings" -Value 2 -Type DWord -Force -ErrorAction SilentlyContinue
            }
        }
    }

    Write-Output "REVERT_OK"
    )ps";

namespace {

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

// Every statement of both scripts changes a machine-wide setting and goes on
// silently after its own failure, so without an administrator's rights a run
// would change nothing and still print its marker.
constexpr const char* kNeedsAdministrator = "se necesitan permisos de administrador";

std::string duration_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 != 0) return std::to_string(ms) + " milisegundos";
    const auto s = ms / 1000;
    return std::to_string(s) + (s == 1 ? " segundo" : " segundos");
}

}  // namespace

Result<std::string> run_hardening_script(std::string_view script, std::string_view marker,
                                         std::string_view success_text,
                                         std::string_view failure_prefix,
                                         std::chrono::milliseconds time_limit) {
    const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                           std::string(script)};
    auto run = platform::run_program("powershell", args, time_limit);
    if (const auto* failed = std::get_if<platform::RunFailure>(&run)) {
        using Kind = platform::RunFailure::Kind;
        switch (failed->kind) {
            case Kind::NotFound:
                return Failure{"program not found"};
            case Kind::StartFailed:
                return Failure{trim_end(failed->os_message) + " (os error " +
                               std::to_string(failed->os_error) + ")"};
            case Kind::TimedOut:
                return Failure{std::string(failure_prefix) + "PowerShell no terminó en " +
                               duration_text(time_limit)};
        }
    }
    const auto& output = std::get<platform::ProgramOutput>(run);
    if (json_text::repair_utf8(output.standard_output).find(marker) != std::string::npos) {
        return std::string(success_text);
    }
    return Failure{std::string(failure_prefix) + json_text::repair_utf8(output.standard_error)};
}

Result<std::string> apply_hardening(std::chrono::milliseconds time_limit) {
    constexpr std::string_view prefix = "Error en hardening: ";
    if (!platform::process_is_elevated()) return Failure{std::string(prefix) + kNeedsAdministrator};
    return run_hardening_script(HARDENING_SCRIPT, "HARDENING_OK",
                                "Hardening aplicado correctamente", prefix, time_limit);
}

Result<std::string> revert_hardening(std::chrono::milliseconds time_limit) {
    constexpr std::string_view prefix = "Error al revertir: ";
    if (!platform::process_is_elevated()) return Failure{std::string(prefix) + kNeedsAdministrator};
    return run_hardening_script(REVERT_SCRIPT, "REVERT_OK",
                                "Hardening revertido — configuración restaurada al estado original",
                                prefix, time_limit);
}

}  // namespace brenix
