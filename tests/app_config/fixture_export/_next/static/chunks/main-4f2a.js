export const chunk = "main";
//# sourceMappingURL=main-4f2a.js.map
