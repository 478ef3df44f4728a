import type { ViewName } from "../../types";

export type Help = { kind: "text"; text: string } | { kind: "code"; code: string; note?: string };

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

export const STEPS: readonly Step[] = [
  {
    id: "protection",
    icon: "🛡️",
    title: "Activa la protección",
    desc: "Ve al Dashboard y pulsa el botón ACTIVAR. El motor comenzará a monitorizar tus carpetas en tiempo real.",
    action: "dashboard",
    actionLabel: "Ir al Dashboard →",
  },
  {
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
  },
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
    help: { kind: "code", code: DECOY_CHECK },
  },
  {
    id: "test",
    icon: "🧪",
    title: "Haz el test de detección",
    desc: "Simula un ataque con archivos de alta entropía para confirmar que la alarma funciona correctamente.",
    help: { kind: "code", code: DETECTION_TEST, note: DETECTION_TEST_NOTE },
  },
];
