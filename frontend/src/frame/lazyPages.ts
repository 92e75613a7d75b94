// The pages loaded on their first visit, out of the window's start: one lazy
// script and style sheet for all of them, the one the program embeds beside
// the main ones.
export { default as ResourcesPage } from "../views/resources/ResourcesPage";
export { default as SessionsPage } from "../views/sessions/SessionsPage";
