// The API document's viewer. The document is the file beside this page, so
// the viewer works under whatever host and port the server is reached by.
// Operations are listed by tag, the address bar keeps a link to the open
// operation, models open one level deep, and a token typed into "Authorize"
// is forgotten on reload. No validator is asked: the page stays on the
// router's own network.
window.ui = SwaggerUIBundle({
  url: "doc.json",
  dom_id: "#swagger-ui",
  docExpansion: "list",
  deepLinking: true,
  defaultModelsExpandDepth: 1,
  persistAuthorization: false,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis],
  plugins: [SwaggerUIBundle.plugins.DownloadUrl],
  layout: "BaseLayout",
});
