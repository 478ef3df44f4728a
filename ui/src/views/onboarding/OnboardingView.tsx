import { useState } from "react";
import type { Platform, ViewName } from "../../types";
import { C, S } from "../../theme";
import { stepsFor, type Step } from "./steps";
import { loadCompleted, storeCompleted } from "./storage";

interface Props {
  platform: Platform;
  onNavigate: (view: ViewName) => void;
}

export function OnboardingView({ platform, onNavigate }: Props) {
  const [completed, setCompleted] = useState<Set<string>>(loadCompleted);
  const [openId, setOpenId] = useState<string | null>(null);
  const steps = stepsFor(platform);

  const total = steps.length;
  const done = steps.filter((s) => completed.has(s.id)).length;
  const percent = Math.round((done / total) * 100);
  const complete = done === total;
  const accent = complete ? C.green : C.cyan;

  const change = (next: Set<string>) => {
    setCompleted(next);
    storeCompleted(next);
  };
  const mark = (id: string) => {
    change(new Set(completed).add(id));
    setOpenId(null);
  };
  const unmark = (id: string) => {
    const next = new Set(completed);
    next.delete(id);
    change(next);
  };

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 12, padding: 24 }}>
      <section
        data-testid="progress-card"
        style={{
          ...S.card,
          border: `1px solid ${complete ? C.green + "44" : C.border}`,
          borderTop: `3px solid ${accent}`,
        }}
      >
        <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}>
          <div>
            <div style={{ fontSize: 16, fontWeight: "bold" }}>
              {complete ? "✅ ¡Configuración completa!" : "🚀 Primeros pasos"}
            </div>
            <div data-testid="progress-line" style={{ fontSize: 12, color: C.muted }}>
              {complete
                ? "Tu equipo está completamente protegido."
                : `${done} de ${total} pasos completados`}
            </div>
          </div>
          <div data-testid="progress-percent" style={{ fontSize: 28, fontWeight: 900, color: accent }}>
            {percent}%
          </div>
        </div>
        <div
          style={{ height: 6, background: C.input, borderRadius: 3, marginTop: 12, overflow: "hidden" }}
        >
          <div
            data-testid="progress-fill"
            style={{
              height: "100%",
              width: `${percent}%`,
              background: accent,
              borderRadius: 3,
              transition: "width 0.4s",
            }}
          />
        </div>
        {complete && (
          <div
            style={{
              marginTop: 16,
              background: C.green + "10",
              border: `1px solid ${C.green}33`,
              borderRadius: 8,
              padding: "12px 16px",
              fontSize: 12,
              color: C.muted,
              lineHeight: 1.8,
            }}
          >
            {
              "🛡️ BrenixDaveVezorizoro está completamente configurado. Tu equipo está protegido con detección comportamental, honeypots activos y alertas en tiempo real."
            }
            <button
              type="button"
              onClick={() => change(new Set())}
              style={{
                marginLeft: 16,
                fontSize: 11,
                color: C.muted,
                textDecoration: "underline",
                background: "none",
                border: "none",
                cursor: "pointer",
              }}
            >
              Reiniciar guía
            </button>
          </div>
        )}
      </section>

      {steps.map((step, position) => (
        <StepCard
          key={step.id}
          step={step}
          completed={completed.has(step.id)}
          next={position === done}
          later={position > done}
          open={openId === step.id}
          onToggleOpen={() => setOpenId(openId === step.id ? null : step.id)}
          onAction={(view) => {
            setOpenId(null);
            onNavigate(view);
          }}
          onMark={() => mark(step.id)}
          onUnmark={() => unmark(step.id)}
        />
      ))}
    </div>
  );
}

interface StepCardProps {
  step: Step;
  completed: boolean;
  /** At the position of the next step (which may itself be completed). */
  next: boolean;
  /** After the position of the next step. */
  later: boolean;
  open: boolean;
  onToggleOpen: () => void;
  onAction: (view: ViewName) => void;
  onMark: () => void;
  onUnmark: () => void;
}

function StepCard(props: StepCardProps) {
  const { step, completed, next, later, open } = props;
  const edge = completed ? C.green : next ? C.cyan : C.border;
  const showNext = next && !completed;

  return (
    <section
      data-testid={`step-${step.id}`}
      style={{
        ...S.card,
        border: `1px solid ${C.border}`,
        borderLeft: `3px solid ${edge}`,
        opacity: later && !completed ? 0.5 : 1,
        transition: "all 0.2s",
      }}
    >
      <div
        role="button"
        tabIndex={0}
        aria-expanded={open}
        onClick={props.onToggleOpen}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            props.onToggleOpen();
          }
        }}
        style={{ display: "flex", alignItems: "center", gap: 12, cursor: "pointer" }}
      >
        <div
          style={{
            width: 36,
            height: 36,
            borderRadius: "50%",
            flexShrink: 0,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            background: completed ? C.green + "20" : C.input,
            border: `2px solid ${completed ? C.green : showNext ? C.cyan : C.border}`,
            fontSize: completed ? 16 : 18,
            color: completed ? C.green : undefined,
          }}
        >
          {completed ? "✓" : step.icon}
        </div>
        <div
          style={{
            flex: 1,
            fontSize: 14,
            fontWeight: "bold",
            color: completed ? C.muted : C.text,
            textDecoration: completed ? "line-through" : "none",
          }}
        >
          {step.title}
        </div>
        {completed && <span style={S.tag(C.green)}>Completado</span>}
        {showNext && <span style={S.tag(C.cyan)}>Siguiente</span>}
        <span style={{ color: C.muted, fontSize: 12 }}>{open ? "▲" : "▼"}</span>
      </div>
      <p style={{ fontSize: 12, color: C.muted, lineHeight: 1.6, marginTop: 8, marginLeft: 48 }}>
        {step.desc}
      </p>
      {open && <StepDetail {...props} />}
    </section>
  );
}

function StepDetail({ step, completed, onAction, onMark, onUnmark }: StepCardProps) {
  const { help, action, actionLabel } = step;
  return (
    <div style={{ borderTop: `1px solid ${C.border}`, marginTop: 16, paddingTop: 16 }}>
      {help?.kind === "code" && (
        <div style={{ marginBottom: 16 }}>
          <div
            style={{
              fontSize: 11,
              color: C.muted,
              letterSpacing: 1,
              textTransform: "uppercase",
              marginBottom: 6,
            }}
          >
            {help.shell}
          </div>
          <pre
            style={{
              background: "#0d0d14",
              border: `1px solid ${C.border}`,
              borderRadius: 6,
              padding: "12px 14px",
              fontSize: 11,
              color: C.cyan,
              fontFamily: C.font,
              whiteSpace: "pre",
              overflowX: "auto",
              lineHeight: 1.8,
            }}
          >
            {help.code}
          </pre>
          {help.note && (
            <div style={{ fontSize: 11, color: C.muted, marginTop: 8 }}>{"💡 " + help.note}</div>
          )}
        </div>
      )}
      {help?.kind === "text" && (
        <div
          style={{
            background: C.input,
            border: `1px solid ${C.border}`,
            borderRadius: 6,
            padding: "12px 14px",
            fontSize: 12,
            color: C.muted,
            lineHeight: 1.8,
            marginBottom: 16,
          }}
        >
          {"💡 " + help.text}
        </div>
      )}
      <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
        {action && actionLabel && !completed && (
          <button type="button" style={S.btn(C.cyan, true)} onClick={() => onAction(action)}>
            {actionLabel}
          </button>
        )}
        {!completed && (
          <button type="button" style={S.btn(C.green)} onClick={onMark}>
            ✓ Marcar como completado
          </button>
        )}
        {completed && (
          <button type="button" style={S.btn(C.muted, true)} onClick={onUnmark}>
            ↩ Desmarcar
          </button>
        )}
      </div>
    </div>
  );
}
