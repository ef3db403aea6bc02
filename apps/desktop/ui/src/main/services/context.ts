// The page's services as components reach them: made once by the service wiring and handed down by the app,
// so a component takes them from its place in the tree rather than from a module.
import { createContext, useContext } from "react";
import type { Services } from "./host";

export type { Services };

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error("useServices is called outside ServicesContext");
  return services;
}
