import type { Platform, ViewName } from "../../types";

/** Help under an open step: a hint, or commands for the shell named by `shell`. */
export type Help =
  | { kind: "text"; text: string }
  | { kind: "code"; shell: string; code: string; note?: string };

export interface Step {
  id: string;
  icon: string;
  title: string;
  desc: string;
  action?: ViewName;
  actionLabel?: string;
  help?: Help;
}

const DECOY_CHECK = [
  'Get-ChildItem -Path $env:USERPROFILE -Recurse -Force -Filter "!brenix_protected.docx" 2>$null',
  "",
  "Debes ver 2 archivos con atributos ---hs- en Desktop y Documents.",
].join("\n");

const DETECTION_TEST = [
  '$testDir = "$env:USERPROFILE\\Documents\\brenix_test"',
  "New-Item -ItemType Directory -Path $testDir -Force | Out-Null",
  "1..8 | ForEach-Object {",
  "    $bytes = New-Object byte[] 8192",
  "    [System.Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($bytes)",
  '    [System.IO.File]::WriteAllBytes("$testDir\\test_$_.docx", $bytes)',
  "    Start-Sleep -Milliseconds 300",
  "}",
  'Write-Host "Test completado"',
].join("\n");

const DETECTION_TEST_NOTE =
  'Después limpia: Remove-Item -Recurse -Force "$env:USERPROFILE\\Documents\\brenix_test"';

const PROTECTION: Step = {
  id: "protection",
  icon: "🛡️",
  title: "Activa la protección",
  desc: "Ve al Dashboard y pulsa el botón ACTIVAR. El motor comenzará a monitorizar tus carpetas en tiempo real.",
  action: "dashboard",
  actionLabel: "Ir al Dashboard →",
};

const TELEGRAM: Step = {
  id: "telegram",
  icon: "📱",
  title: "Configura alertas Telegram",
  desc: "Recibe notificaciones instantáneas en tu móvil cuando se detecte una amenaza. Necesitas un bot de Telegram.",
  action: "settings",
  actionLabel: "Ir a Configuración →",
  help: {
    kind: "text",
    text: "¿Cómo crear un bot? Abre Telegram → busca @BotFather → escribe /newbot → sigue las instrucciones → copia el token.",
  },
};

export const WINDOWS_STEPS: readonly Step[] = [
  PROTECTION,
  TELEGRAM,
  {
    id: "hardening",
    icon: "🔒",
    title: "Aplica el hardening de Windows",
    desc: "Activa Controlled Folder Access, bloquea macros de Office y configura Windows Defender en modo alto.",
    action: "settings",
    actionLabel: "Ir a Configuración →",
  },
  {
    id: "honeypots",
    icon: "🍯",
    title: "Verifica los honeypots",
    desc: "Comprueba que los archivos señuelo están desplegados. Abre PowerShell y ejecuta el comando de verificación.",
    help: { kind: "code", shell: "PowerShell", code: DECOY_CHECK },
  },
  {
    id: "test",
    icon: "🧪",
    title: "Haz el test de detección",
    desc: "Simula un ataque con archivos de alta entropía para confirmar que la alarma funciona correctamente.",
    help: { kind: "code", shell: "PowerShell", code: DETECTION_TEST, note: DETECTION_TEST_NOTE },
  },
];

// On Linux there is no system hardening to apply; what needs checking instead
// is that the watcher really covers every folder (a missing folder or the
// system's watch limit leaves one out), so those get steps of their own.

const LINUX_DECOY_CHECK = [
  "find ~ -name '!brenix_protected.docx' 2>/dev/null",
  "",
  "Debes ver un archivo en cada carpeta con señuelos (por defecto, Documentos y Escritorio).",
].join("\n");

const LINUX_DETECTION_TEST = [
  "mkdir -p ~/Documentos/brenix_test",
  "for i in $(seq 1 8); do",
  "    head -c 8192 /dev/urandom > ~/Documentos/brenix_test/test_$i.docx",
  "    sleep 0.3",
  "done",
  'echo "Test completado"',
].join("\n");

const LINUX_DETECTION_TEST_NOTE = "Después limpia: rm -r ~/Documentos/brenix_test";

export const LINUX_STEPS: readonly Step[] = [
  PROTECTION,
  TELEGRAM,
  {
    id: "folders",
    icon: "📁",
    title: "Elige las carpetas a vigilar",
    desc: "En Configuración, revisa las carpetas monitorizadas: añade las que guardan tus documentos, quita las que ya no existan y guarda.",
    action: "settings",
    actionLabel: "Ir a Configuración →",
  },
  {
    id: "watched",
    icon: "👁️",
    title: "Comprueba que cada carpeta está vigilada",
    desc: "Con la protección activa, el Dashboard no debe mostrar ningún aviso bajo el estado. Si aparece uno, púlsalo para ver qué carpeta falla y por qué.",
    action: "dashboard",
    actionLabel: "Ir al Dashboard →",
    help: {
      kind: "text",
      text: "«no existe»: la carpeta se borró o se movió; corrígela en Configuración. «rechazada: No space left on device»: se agotó el límite de vigilancias del sistema; súbelo con sudo sysctl fs.inotify.max_user_watches=524288.",
    },
  },
  {
    id: "honeypots",
    icon: "🍯",
    title: "Verifica los honeypots",
    desc: "Comprueba que los archivos señuelo están desplegados. Abre una terminal y ejecuta el comando de verificación.",
    help: { kind: "code", shell: "Terminal", code: LINUX_DECOY_CHECK },
  },
  {
    id: "test",
    icon: "🧪",
    title: "Haz el test de detección",
    desc: "Simula un ataque con archivos de alta entropía para confirmar que la alarma funciona correctamente.",
    help: {
      kind: "code",
      shell: "Terminal",
      code: LINUX_DETECTION_TEST,
      note: LINUX_DETECTION_TEST_NOTE,
    },
  },
];

/** The introduction for the platform the back end runs on. */
export const stepsFor = (platform: Platform): readonly Step[] =>
  platform === "linux" ? LINUX_STEPS : WINDOWS_STEPS;
