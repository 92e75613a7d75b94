// One measured row of a virtual list (@tanstack/react-virtual), placed at its
// offset inside the list's full-height box; long lists draw only the rows in view.
import type { ReactNode } from "react";
import type { VirtualItem } from "@tanstack/react-virtual";

export function VirtualRow({
  item,
  measure,
  children,
}: {
  item: VirtualItem;
  measure: (node: Element | null) => void;
  children: ReactNode;
}) {
  return (
    <div
      data-index={item.index}
      ref={measure}
      style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}
    >
      {children}
    </div>
  );
}
