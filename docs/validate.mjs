// Validates an OpenAPI 2.0 document: node validate.mjs swagger.json
import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
try {
  const api = await SwaggerParser.validate(file);
  if (api.swagger !== "2.0") throw new Error(`not OpenAPI 2.0: swagger is ${api.swagger}`);
  console.log(`${file}: valid OpenAPI ${api.swagger}, ${Object.keys(api.paths).length} paths`);
} catch (err) {
  console.error(`${file}: ${err.message}`);
  process.exit(1);
}
