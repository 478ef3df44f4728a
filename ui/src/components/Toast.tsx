import type { ToastMessage } from "../types";
import { C, toastColour } from "../theme";

export function Toast({ toast }: { toast: ToastMessage }) {
  const colour = toastColour(toast.type);
  return (
    <div
      role="status"
      data-toast-type={toast.type}
      style={{
        position: "fixed",
        bottom: 24,
        right: 24,
        zIndex: 9999,
        background: C.card,
        border: `1px solid ${colour}`,
        borderLeft: `4px solid ${colour}`,
        borderRadius: 8,
        padding: "12px 20px",
        maxWidth: 400,
        overflowWrap: "anywhere",
        color: C.text,
        fontSize: 13,
        boxShadow: `0 8px 32px ${colour}22`,
        animation: "slideIn 0.2s ease",
      }}
    >
      {toast.message}
    </div>
  );
}
